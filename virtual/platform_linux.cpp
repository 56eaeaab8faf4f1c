#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "board_state_file.hpp"
#include "folder_linux.hpp"
#include "platform.hpp"

namespace darozo::virt {

std::filesystem::path userStateDirectory()
{
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/')
        return xdg;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::filesystem::path(home) / ".local" / "state";
    return std::filesystem::temp_directory_path();
}

StateLock::StateLock(const std::filesystem::path& statePath, LockFor use) : handle_(-1)
{
    const auto lockPath = lockPathFor(statePath);
    if (use == LockFor::writing)
        makeStateFolder(statePath);
    std::optional<common::OpenFolder> opened;
    try {
        opened.emplace(common::openOwnFolder(lockPath, boardState));
    } catch (const std::system_error& error) {
        if (use == LockFor::reading && error.code().value() == ENOENT)
            return;
        throw;
    }
    const auto& folder = *opened;
    constexpr std::string_view called = "the lock file";
    // A reader makes no lock file: where there is none, no writer has come,
    // and a state that is only ever replaced whole needs no lock to be read.
    int descriptor = common::openOwnFile(folder, lockPath.filename(), use == LockFor::writing ? O_RDWR | O_CREAT : O_RDWR,
                                         called);
    const int madeError = errno;
    // A state folder this process may not write to still lets it read the
    // state under the lock; only its write-outs fail.
    if (descriptor < 0 && (errno == EROFS || errno == EACCES || errno == EPERM))
        descriptor = common::openOwnFile(folder, lockPath.filename(), O_RDONLY, called);
    if (descriptor < 0 && errno == ENOENT && use == LockFor::reading)
        return;
    if (descriptor < 0 && errno == ENOENT)
        throw StateNotWritable(statePath, std::strerror(madeError));
    if (descriptor < 0)
        throw std::runtime_error("cannot open the lock file " + lockPath.string() + " (" + std::strerror(errno) + ")");
    while (::flock(descriptor, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(descriptor);
            throw std::runtime_error("cannot lock " + lockPath.string());
        }
    }
    handle_ = descriptor;
}

int stateFolderWriteError(const std::filesystem::path& statePath) noexcept
{
    const auto folder = statePath.parent_path();
    return ::faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

StateLock::~StateLock()
{
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

// Read in the folder that was checked, by its descriptor. A link at the
// state's own name is followed only where no other user could have made it.
std::optional<std::string> readStateFile(const std::filesystem::path& statePath, std::size_t mostBytes)
{
    std::optional<common::OpenFolder> folder;
    try {
        folder.emplace(common::openOwnFolder(statePath, boardState));
    } catch (const std::system_error& error) {
        if (error.code().value() == ENOENT)
            return std::nullopt;
        throw;
    }
    const auto name = statePath.filename();
    const bool mayFollow = !folder->othersCouldAddNames();
    const int descriptor = ::openat(folder->descriptor(), name.c_str(),
                                    O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (mayFollow ? 0 : O_NOFOLLOW));
    if (descriptor < 0 && errno == ENOENT)
        return std::nullopt;
    if (descriptor < 0 && errno == ELOOP && !mayFollow)
        throw common::linkOthersCouldHaveMade(boardState.what, statePath);
    if (descriptor < 0)
        throw std::runtime_error(std::string("cannot be read (") + std::strerror(errno) + ")");
    common::checkOwnFile(descriptor, statePath, boardState.what);
    std::string bytes(mostBytes, '\0');
    std::size_t filled = 0;
    while (filled < mostBytes) {
        const ssize_t length = ::read(descriptor, bytes.data() + filled, mostBytes - filled);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0) {
            const int error = errno;
            ::close(descriptor);
            throw std::runtime_error(std::string("cannot be read (") + std::strerror(error) + ")");
        }
        if (length == 0)
            break;
        filled += static_cast<std::size_t>(length);
    }
    bytes.resize(filled);
    ::close(descriptor);
    return bytes;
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
