#pragma once

#include <string>

#include "trace/trace_decoder.hpp"
#include "trace/trace_text.hpp"

// A decoded bus trace as `darozo trace --json` prints it for scripts.
namespace darozo::tool {

// Every word of every block, so the trace's values must be kept
// (TraceDecodeOptions::keepValues).
void writeTraceJson(const DecodedTrace& trace, const TraceOutput& output);
std::string traceJson(const DecodedTrace& trace);

} // namespace darozo::tool
