#include "trace_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "environment_variables.hpp"
#include "folder_linux.hpp"

namespace darozo::virt {

namespace {

constexpr common::OwnFile busTrace{"the bus trace", "--trace or DAROZO32_VIRTUAL_TRACE"};

} // namespace

// O_APPEND makes every write land whole at the end, whoever else appends;
// the lock only keeps the size check and the write together.
TraceFile::TraceFile(const std::filesystem::path& path)
{
    if (const char* identity = std::getenv(common::environment::handoff::traceFileIdentity);
        identity != nullptr && *identity != '\0') {
        // The file as the launcher checked it: the same one still, or none.
        unsigned long long device = 0, inode = 0;
        char end = 0;
        const int descriptor = std::sscanf(identity, "%llu:%llu%c", &device, &inode, &end) == 2
                                   ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                                              O_CLOEXEC)
                                   : -1;
        struct stat status {};
        if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_dev != device || status.st_ino != inode || status.st_uid != ::geteuid()) {
            if (descriptor >= 0)
                ::close(descriptor);
            throw std::runtime_error("the trace file " + path.string() +
                                     " is not the one darozo made for this run; refused");
        }
        handle_ = descriptor;
        return;
    }
    const auto folder = common::openOwnFolder(path, busTrace);
    const int descriptor = common::openOwnFile(folder, path.filename(), O_WRONLY | O_APPEND | O_CREAT, "the trace file");
    if (descriptor < 0)
        throw std::runtime_error("cannot open the trace file " + path.string() + ": " + std::strerror(errno));
    handle_ = descriptor;
}

TraceFile::~TraceFile()
{
    ::close(static_cast<int>(handle_));
}

void TraceFile::lock() noexcept
{
    while (::flock(static_cast<int>(handle_), LOCK_EX) != 0 && errno == EINTR) {
    }
}

void TraceFile::unlock() noexcept
{
    ::flock(static_cast<int>(handle_), LOCK_UN);
}

std::uint64_t TraceFile::size() const noexcept
{
    struct stat status {};
    if (::fstat(static_cast<int>(handle_), &status) != 0)
        return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

std::size_t TraceFile::append(const char* data, std::size_t length) noexcept
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = ::write(static_cast<int>(handle_), data + done, length - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            lastError_ = static_cast<unsigned long>(written < 0 ? errno : ENOSPC);
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    return done;
}

bool TraceFile::cutBackTo(std::uint64_t size) noexcept
{
    int result = 0;
    while ((result = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size))) != 0 && errno == EINTR) {
    }
    return result == 0;
}

std::string TraceFile::failure() const
{
    return std::strerror(static_cast<int>(lastError_));
}

std::uint64_t currentProcessId() noexcept
{
    return static_cast<std::uint64_t>(::getpid());
}

std::string programPath()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("?");
}

std::optional<std::tm> utcTimeOf(std::time_t seconds) noexcept
{
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr)
        return std::nullopt;
    return utc;
}

void handleFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept
{
    ::pthread_atfork(prepare, parent, child);
}

} // namespace darozo::virt
