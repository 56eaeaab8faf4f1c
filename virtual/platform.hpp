#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace darozo::virt {

// Whether the system has already stopped every other thread when a module's
// exit handlers run: Windows' ExitProcess ends them before it detaches the
// DLLs, whose exit handlers then run with the loader lock held; on Linux they
// run on. Here rather than in the platform sources, so that the bus trace's
// writer, which the real board's traced library uses too, needs nothing else
// of the virtual board's.
constexpr bool otherThreadsAreGoneAtExit() noexcept
{
#if defined(_WIN32)
    return true;
#else
    return false;
#endif
}

// Which file a path names and when it was last written, finely enough to tell
// any two saves apart: every save replaces the file with a new one.
struct FileStamp {
    std::uint64_t identity;
    std::uint64_t writeTime;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Nothing if the file does not exist or cannot be examined.
std::optional<FileStamp> stampOf(const std::filesystem::path& path) noexcept;

} // namespace darozo::virt
