#pragma once

#include <filesystem>
#include <string>

namespace darozo::tool {

// The whole of a named input, "-" being standard input; a failure names
// `what` and the file.
std::string readInput(const std::string& name, const std::string& what);

// Writes `content` to a temporary file beside `path` and renames it into
// place, so that `path` holds either what it held before or all of content.
void writeFileAtomically(const std::filesystem::path& path, const std::string& content, const std::string& what);

} // namespace darozo::tool
