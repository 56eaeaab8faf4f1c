#pragma once

#include <string>

#include "trace/trace_decoder.hpp"

// A decoded bus trace as `darozo trace --json` prints it for scripts.
namespace darozo::tool {

std::string traceJson(const DecodedTrace& trace);

} // namespace darozo::tool
