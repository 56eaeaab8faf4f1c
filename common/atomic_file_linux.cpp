#include "atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace darozo::common {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const char* what, int error)
{
    throw std::runtime_error(path.string() + ": " + what + " (" + std::strerror(error) + ")");
}

bool writeAll(int descriptor, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t written = ::write(descriptor, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

void writeFileAtomically(const std::filesystem::path& requested, std::string_view content)
{
    // A device, a pipe or a socket is written as it is: renaming a file over
    // /dev/null would replace the device itself.
    struct stat information {};
    if (::stat(requested.c_str(), &information) == 0 && !S_ISREG(information.st_mode)) {
        const int descriptor = ::open(requested.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (descriptor < 0)
            fail(requested, "cannot be opened", errno);
        const bool written = writeAll(descriptor, content);
        const int error = errno;
        ::close(descriptor);
        if (!written)
            fail(requested, "cannot be written", error);
        return;
    }
    // Through a symbolic link, the file it names is replaced and the link
    // kept.
    std::error_code unresolved;
    auto path = std::filesystem::is_symlink(requested, unresolved) ? std::filesystem::canonical(requested, unresolved)
                                                                   : requested;
    if (unresolved)
        path = requested;

    // One temporary name per process, so that writers that do not share a
    // lock never write into each other's temporary file.
    auto temporary = path;
    temporary += "." + std::to_string(::getpid()) + ".tmp";
    ::unlink(temporary.c_str());
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0)
        fail(temporary, "cannot be created", errno);
    if (!writeAll(descriptor, content) || ::fsync(descriptor) != 0) {
        const int error = errno;
        ::close(descriptor);
        ::unlink(temporary.c_str());
        fail(temporary, "cannot be written", error);
    }
    if (::close(descriptor) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(temporary, "cannot be written", error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(path, "cannot be replaced", error);
    }
    // The rename itself reaches the disk with the folder.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
}

} // namespace darozo::common
