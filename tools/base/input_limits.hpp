#pragma once

#include <cstddef>
#include <cstdint>

#include "base/board_region.hpp"

// The most the tool reads of a user's input: no file, however large or
// endless, makes it read on or hold more. Past a limit the input is refused
// (exit status 2) by a message that names the limit.
namespace darozo::tool::limits {

// load --raw: the board's whole memory.
constexpr std::size_t rawWordFileBytes(WordFormat format)
{
    return std::size_t{boardMemoryWords} * rawBytesPerWord(format);
}

// load: a word takes 9 bytes as text ("0x", six hex digits, a blank); 64 a
// word leaves room for a comment on every word's line, and a file for the
// whole board stays within 1 MiB.
inline constexpr std::size_t textBytesPerWord = 64;
inline constexpr std::size_t textWordFileBytes = std::size_t{boardMemoryWords} * textBytesPerWord;

// trace: the longest line the virtual board writes is a begin record, its
// program path cut at 1 KiB; 64 KiB leaves room for new arguments, and a
// longer line (all of /dev/zero) is no trace record.
inline constexpr std::size_t traceLineBytes = 64 * 1024;
// Twice the virtual board's default trace limit (256 MiB), which the cut
// records of its processes may pass a little. The decoded operations take
// about seven times the trace's size.
inline constexpr std::size_t traceBytes = std::size_t{512} << 20;
// Processes (distinct pids) in one trace: far more than share a trace file
// in practice. Each costs the decoder about a hundred bytes while the trace
// is read, so that all of them take a few MiB.
inline constexpr std::size_t traceProcesses = std::size_t{1} << 16;

// run --virtual: the reports of lost words kept from one host, one a process
// of it that lost some (each at most virt::longestLossReport bytes); more are
// counted, not kept.
inline constexpr std::size_t lossReports = 64;

// run --trace: the most of PROGRAM read to tell whether it executes IN and
// OUT itself; a larger program is not looked at.
inline constexpr std::size_t hostProgramBytes = std::size_t{64} << 20;

} // namespace darozo::tool::limits
