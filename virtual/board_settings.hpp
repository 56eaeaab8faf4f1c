#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace darozo::virt {

// Where a host's virtual board lives. The library never tells its port layer
// the base the host selects, so the virtual board sits at a base of its own:
// DAROZO32_VIRTUAL_BASE (decimal or 0x hex, 0x0101 to 0x7FFF), by default
// 0x300. Its memory is the tool's virtual board: defaultStatePath(), which
// DAROZO32_VIRTUAL_STATE overrides.
struct BoardSettings {
    std::uint16_t base;
    std::filesystem::path statePath;
    // How long the board's accesses must pause before the next one looks for
    // what other processes have written out since.
    std::chrono::milliseconds quietPeriod;
};

constexpr std::uint16_t defaultVirtualBase = 0x300;
constexpr std::chrono::milliseconds defaultQuietPeriod{20};

// A base in decimal or 0x hex within the range a board can be selected at;
// nothing for anything else (octal included, to spare "0300" surprises).
std::optional<std::uint16_t> parseBase(std::string_view text);

BoardSettings settingsFromEnvironment();

} // namespace darozo::virt
