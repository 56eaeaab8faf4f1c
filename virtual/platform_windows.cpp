#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <windows.h>

#include "board_state_file.hpp"
#include "platform.hpp"


namespace darozo::virt {

std::filesystem::path userStateDirectory()
{
    if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0')
        return local;
    return std::filesystem::temp_directory_path();
}

StateLock::StateLock(const std::filesystem::path& statePath, LockFor use)
    : handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))
{
    const auto lockPath = lockPathFor(statePath);
    if (use == LockFor::writing) {
        makeStateFolder(statePath);
    } else if (const auto folder = statePath.parent_path(); !folder.empty()) {
        if (std::error_code unknown; !std::filesystem::exists(folder, unknown))
            return;
    }
    // A reader makes no lock file: where there is none, no writer has come.
    HANDLE file = CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, use == LockFor::writing ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE && use == LockFor::reading)
        return;
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)
            throw StateNotWritable(statePath, std::system_category().message(static_cast<int>(error)));
        throw std::runtime_error("cannot open the lock file " + lockPath.string());
    }
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        CloseHandle(file);
        throw std::runtime_error("cannot lock " + lockPath.string());
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

int stateFolderWriteError(const std::filesystem::path& statePath) noexcept
{
    std::error_code unknown;
    const auto folder = statePath.parent_path();
    return folder.empty() || std::filesystem::is_directory(folder, unknown) ? 0 : ENOENT;
}

StateLock::~StateLock()
{
    if (reinterpret_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE)
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Opened once; only a file that cannot be opened is looked for again, to
// tell a missing one from an unreadable one.
std::optional<std::string> readStateFile(const std::filesystem::path& statePath, std::size_t mostBytes)
{
    std::ifstream in(statePath, std::ios::binary);
    if (!in) {
        std::error_code unknown;
        if (!std::filesystem::exists(statePath, unknown))
            return std::nullopt;
        throw std::runtime_error("cannot be read");
    }
    std::string bytes(mostBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(mostBytes));
    if (in.bad())
        throw std::runtime_error("cannot be read");
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}


std::optional<FileStamp> stampOf(const std::filesystem::path& path) noexcept
{
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    const BOOL known = GetFileInformationByHandle(file, &information);
    CloseHandle(file);
    if (!known)
        return std::nullopt;
    return FileStamp{std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow,
                     std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32 |
                         information.ftLastWriteTime.dwLowDateTime};
}

} // namespace darozo::virt
