#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// What the bus trace records to, as the environment gives it.
namespace darozo::virt {

struct TraceSettings {
    std::filesystem::path path;
    std::uint64_t limit;
    // Where the virtual board sits, for the reader and for the flush at reset.
    std::uint16_t boardBase;
};

// A size in bytes: decimal digits with an optional K, M or G (powers of 1024).
std::optional<std::uint64_t> parseTraceLimit(std::string_view text);

// DAROZO32_VIRTUAL_TRACE names the file; nothing when it is unset or empty.
std::optional<TraceSettings> traceSettingsFromEnvironment();

} // namespace darozo::virt
