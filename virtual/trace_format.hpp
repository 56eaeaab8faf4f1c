#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "environment_variables.hpp"

// The bus trace file, as the virtual board writes it and `darozo trace` reads
// it (described for users in docs/trace-format.md). One line per record,
// fields separated by tabs, the same ten fields on every line; a field that
// does not apply holds a single '-'. Lines that start with '#' are comments.
namespace darozo::virt::trace {

// Raised only by a change that an older reader would misread.
inline constexpr unsigned formatVersion = 2;

inline constexpr const char* pathVariable = common::environment::virtualTrace;
inline constexpr const char* limitVariable = common::environment::virtualTraceLimit;
inline constexpr std::uint64_t defaultLimit = std::uint64_t{256} << 20;

inline constexpr char separator = '\t';
inline constexpr std::string_view absent = "-";
inline constexpr char comment = '#';

enum Column : unsigned { seq, time, process, kind, width, port, value, call, function, arguments, columnCount };

inline constexpr std::array<std::string_view, columnCount> columnNames{
    "seq", "time_ns", "pid", "kind", "width", "port", "value", "call", "function", "arguments",
};

// What a record is.
namespace kinds {
inline constexpr std::string_view begin = "begin"; // a process starts tracing
inline constexpr std::string_view call = "call";   // a board function was called
inline constexpr std::string_view in = "in";       // a port read, with the value it gave
inline constexpr std::string_view out = "out";     // a port write
inline constexpr std::string_view cut = "cut";     // this process's later records are not in the file
inline constexpr std::string_view board = "board"; // the virtual board's own work, not the host's time (format 2)
} // namespace kinds

// The words of the arguments field: key=value, separated by spaces.
namespace keys {
inline constexpr std::string_view format = "format";
inline constexpr std::string_view base = "base";
inline constexpr std::string_view board = "board"; // boards::real where the real board answered
inline constexpr std::string_view limit = "limit";
inline constexpr std::string_view started = "started";
inline constexpr std::string_view parent = "parent"; // a forked child's parent, whose board state it starts with
inline constexpr std::string_view program = "program"; // always last: it runs to the end of the field
inline constexpr std::string_view port = "port";
inline constexpr std::string_view value = "value";
inline constexpr std::string_view address = "address";
inline constexpr std::string_view count = "count";
inline constexpr std::string_view buffer = "buffer";
inline constexpr std::string_view work = "work";   // board: which of works below
inline constexpr std::string_view took = "ns";     // board: how long it took
inline constexpr std::string_view error = "error"; // cut: why the system refused the file; runs to the end
} // namespace keys

// What a board record's work is.
namespace works {
inline constexpr std::string_view load = "load";              // the state file read on the first access
inline constexpr std::string_view reload = "reload";          // after a pause: checked, and read if another process changed it
inline constexpr std::string_view writeOut = "write-out";     // the changed cells merged into the state file at a reset
inline constexpr std::string_view traceWrite = "trace-write"; // this process's records added to the trace file
} // namespace works
inline constexpr std::string_view nullBuffer = "null";

// The value of the board key; a begin record without it is the virtual
// board's.
namespace boards {
inline constexpr std::string_view real = "real";
} // namespace boards

} // namespace darozo::virt::trace
