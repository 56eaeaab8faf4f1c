#include "backend_platform.hpp"

#include <sys/stat.h>

namespace darozo::virt {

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
