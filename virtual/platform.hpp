#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace darozo::virt {

// Whether the system has already stopped every other thread when a module's
// exit handlers run (Windows), rather than leaving them running (Linux).
bool otherThreadsAreGoneAtExit() noexcept;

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
