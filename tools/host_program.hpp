#pragma once

#include <string>

#include "tool_error.hpp"

namespace darozo::tool {

// The refusal when `darozo run` could not start PROGRAM, on either board;
// `error` is what exec said. A folder is named as one, where exec would say
// only that it may not be run.
ToolError programNotStarted(const std::string& program, int error);

} // namespace darozo::tool
