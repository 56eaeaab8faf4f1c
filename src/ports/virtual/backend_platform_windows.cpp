#include <windows.h>

#include "backend_platform.hpp"

namespace darozo::virt {

// ExitProcess ends the other threads before it detaches the DLLs, whose exit
// handlers then run with the loader lock held.
bool otherThreadsAreGoneAtExit() noexcept
{
    return true;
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
