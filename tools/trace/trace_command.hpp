#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>

#include "base/tool_error.hpp"
#include "lost_words.hpp"
#include "trace/trace_decoder.hpp"

namespace darozo::tool {

// `darozo trace FILE [--base B] [--all-words | --json | --vcd VCD]`: a bus trace of the
// virtual board read back as board operations on standard output, or written
// to VCD as waveforms. A damaged trace is bad input, named by its line.
struct TraceCommandOptions {
    std::string file;
    std::string base;
    bool json = false;
    bool allWords = false;
    std::optional<std::string> vcd;
};

// The trace of `options.file`, decoded; `records`, if given, is told of each
// record. A trace without a record (empty, or comments alone) is bad input
// too: no host reached the virtual board. `keepValues` and `operations` as
// in TraceDecodeOptions.
DecodedTrace readTrace(const TraceCommandOptions& options, TraceRecordSink* records = nullptr,
                       bool keepValues = true, TraceOperationSink* operations = nullptr);

Exit printTrace(const TraceCommandOptions& options);

// `--trace FILE`: the library that serves the ports (the virtual board's, or
// the real board's traced one) in this process and in the programs it starts
// records to FILE (by its absolute path, whatever their directory), which is
// returned. With `openNow`, FILE is opened here first, as the library will
// open it, and refused (Exit::badInput) if it cannot be; a process that may
// still hold privileges not its caller's leaves that to the library, which
// opens it once they are given up.
std::filesystem::path recordTraceTo(const std::string& file, bool openNow);

// Opens the trace file as the library will, and refuses it (Exit::badInput,
// naming it as `given`) if it cannot be: never while the process holds
// privileges not its caller's.
void openTraceFile(const std::filesystem::path& trace, const std::string& given);

// The size of the trace file, where a host's records will start.
std::uint64_t traceFileEnd(const std::filesystem::path& trace);

// The processes whose records in the trace file from `from` on end in a cut
// record, as they would report it themselves (virt::reportLostTrace): for
// those that cannot, a Windows host under Wine.
std::vector<virt::LostTrace> tracesCutSince(const std::filesystem::path& trace, std::uint64_t from);

} // namespace darozo::tool
