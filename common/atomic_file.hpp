#pragma once

#include <filesystem>
#include <string_view>

namespace darozo::common {

// Replaces `path` with `content` so that every reader, and the file after a
// crash or a kill at any moment, holds either the old content or all of the
// new: a temporary file beside it, flushed to the disk, then renamed over it.
// Throws std::runtime_error naming the file and the system's reason; `path`
// is then untouched.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content);

} // namespace darozo::common
