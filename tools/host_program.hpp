#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tool_error.hpp"

namespace darozo::tool {

// The refusal when `darozo run` could not start PROGRAM, on either board;
// `error` is what exec said. A folder is named as one, where exec would say
// only that it may not be run.
ToolError programNotStarted(const std::string& program, int error);

// The file exec would run for `program`: the name itself if it holds a
// slash, else the first file of that name in a folder of PATH that someone
// may run; nothing if there is none.
std::optional<std::filesystem::path> findProgram(const std::string& program);

} // namespace darozo::tool
