#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "environment_variables.hpp"

namespace darozo::virt {

// Where a host's virtual board lives. The library never tells its port layer
// the base the host selects, so the virtual board sits at a base of its own:
// DAROZO32_VIRTUAL_BASE (decimal or 0x hex, 0x0101 to 0x7FFF), by default
// 0x300. Its memory is the state file: defaultStatePath(), which
// DAROZO32_VIRTUAL_STATE overrides.
struct BoardSettings {
    // Nothing when DAROZO32_VIRTUAL_BASE names no base a board can sit at:
    // then no board answers, rather than one at a base nobody asked for.
    std::optional<std::uint16_t> base;
    std::filesystem::path statePath;
    // How long the board's accesses must pause before the next one looks for
    // what other processes have written out since.
    std::chrono::milliseconds quietPeriod;
    // Why there is no base, when there is none.
    std::string whyNoBase = {};
};

inline constexpr std::uint16_t defaultVirtualBase = 0x300;
inline constexpr std::chrono::milliseconds defaultQuietPeriod{20};
inline constexpr const char* baseVariable = common::environment::virtualBase;
inline constexpr const char* stateVariable = common::environment::virtualState;

// The base DAROZO32_VIRTUAL_BASE asks for: the default when it is unset or
// empty; otherwise the message that says why it names no base.
struct BaseSetting {
    std::optional<std::uint16_t> base;
    std::string problem;
};
BaseSetting baseFromEnvironment();

BoardSettings settingsFromEnvironment();

} // namespace darozo::virt
