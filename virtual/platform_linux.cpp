#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

#include "board_state_file.hpp"
#include "platform.hpp"
#include <sys/stat.h>

namespace darozo::virt {

std::filesystem::path userStateDirectory()
{
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/')
        return xdg;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::filesystem::path(home) / ".local" / "state";
    return std::filesystem::temp_directory_path();
}

StateLock::StateLock(const std::filesystem::path& statePath)
{
    const auto lockPath = lockPathFor(statePath);
    int descriptor = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A state folder this process may not write to still lets it read the
    // state under the lock; only its write-outs fail.
    if (descriptor < 0 && (errno == EROFS || errno == EACCES))
        descriptor = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        throw std::runtime_error("cannot open the lock file " + lockPath.string());
    while (::flock(descriptor, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(descriptor);
            throw std::runtime_error("cannot lock " + lockPath.string());
        }
    }
    handle_ = descriptor;
}

StateLock::~StateLock()
{
    ::close(static_cast<int>(handle_));
}


// Other threads run on while exit handlers do.
bool otherThreadsAreGoneAtExit() noexcept
{
    return false;
}

std::optional<FileStamp> stampOf(const std::filesystem::path& path) noexcept
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
                         static_cast<std::uint64_t>(status.st_mtim.tv_nsec)};
}

} // namespace darozo::virt
