#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// What the bus trace records to, as the environment gives it.
namespace darozo::virt {

// Which board the accesses reached: the virtual board's library, or the
// real board's traced library, which records the values the hardware gave.
enum class TraceBoard : std::uint8_t { virtualBoard, realBoard };

// Who speaks in a message of the writer's, on standard error.
constexpr const char* speakerFor(TraceBoard board) noexcept
{
    return board == TraceBoard::realBoard ? "darozo32 bus trace" : "darozo32 virtual board";
}

struct TraceSettings {
    std::filesystem::path path;
    std::uint64_t limit;
    // Where the board sits, for the reader and for the flush at reset.
    std::uint16_t boardBase;
    TraceBoard board = TraceBoard::virtualBoard;
};

// A size in bytes: decimal digits with an optional K, M or G (powers of 1024).
std::optional<std::uint64_t> parseTraceLimit(std::string_view text);

// DAROZO32_VIRTUAL_TRACE names the file; nothing when it is unset or empty.
// `boardBase` is asked only when there is a trace.
std::optional<TraceSettings> traceSettingsFromEnvironment(TraceBoard board, std::uint16_t (*boardBase)());

} // namespace darozo::virt
