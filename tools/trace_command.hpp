#pragma once

#include <optional>
#include <string>

#include "tool_error.hpp"
#include "trace_decoder.hpp"

namespace darozo::tool {

// `darozo trace FILE [--base B] [--json]`: a bus trace of the virtual board
// read back as board operations on standard output. A damaged trace is bad
// input, named by its line.
struct TraceCommandOptions {
    std::string file;
    std::string base;
    bool json = false;
};

// The trace of `options.file`, decoded. A trace without a record (empty,
// or comments alone) is bad input too: no host reached the virtual board.
DecodedTrace readTrace(const TraceCommandOptions& options);

Exit printTrace(const TraceCommandOptions& options);

// `--trace FILE`: the virtual board in this process and in the programs it
// starts records to FILE (by its absolute path, whatever their directory).
void traceVirtualBoardTo(const std::string& file);

} // namespace darozo::tool
