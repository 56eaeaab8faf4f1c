#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "numbers.hpp"

namespace darozo::tool {

using common::beyondAnyLimit;
using common::hex;
using common::parseNumber;

// Parses the argument called `name` and checks it against [low, high]; a
// refusal names the argument, quotes it and says what it must be.
std::uint32_t parseArgument(std::string_view name, std::string_view text, std::uint32_t low, std::uint32_t high,
                            std::string_view what);

// "<low> to <high>" as help texts and refusals give a range: a single digit
// as it is, anything larger in hex ("0x101 to 0x7FFF", "1 to 0x4000").
std::string rangeText(std::uint32_t low, std::uint32_t high);

} // namespace darozo::tool
