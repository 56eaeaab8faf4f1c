#pragma once

#include <optional>
#include <string>

#include "base/tool_error.hpp"
#include "trace/trace_decoder.hpp"

namespace darozo::tool {

// `darozo trace FILE [--base B] [--json | --vcd VCD]`: a bus trace of the
// virtual board read back as board operations on standard output, or written
// to VCD as waveforms. A damaged trace is bad input, named by its line.
struct TraceCommandOptions {
    std::string file;
    std::string base;
    bool json = false;
    std::optional<std::string> vcd;
};

// The trace of `options.file`, decoded; `records`, if given, is told of each
// record. A trace without a record (empty, or comments alone) is bad input
// too: no host reached the virtual board.
DecodedTrace readTrace(const TraceCommandOptions& options, TraceRecordSink* records = nullptr);

Exit printTrace(const TraceCommandOptions& options);

// `--trace FILE`: the library that serves the ports (the virtual board's, or
// the real board's traced one) in this process and in the programs it starts
// records to FILE (by its absolute path, whatever their directory).
void recordTraceTo(const std::string& file);

} // namespace darozo::tool
