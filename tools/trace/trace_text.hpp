#pragma once

#include <string>

#include "trace/trace_decoder.hpp"

// A decoded bus trace as `darozo trace` prints it for a reader.
namespace darozo::tool {

std::string traceText(const DecodedTrace& trace);

// What a mark on an operation means, in the words of the text and the JSON.
std::string traceMarkText(const TraceOperation& operation, TraceMark mark);

} // namespace darozo::tool
