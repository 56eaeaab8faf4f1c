#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Numbers as users write them, on the command line and in the environment
// alike, so that a value means the same wherever it is given.
namespace darozo::common {

// Values above every limit we know read as this, so that a long run of
// digits is "too large" rather than "not a number".
inline constexpr std::uint64_t beyondAnyLimit = std::uint64_t{1} << 32;

// Decimal digits, or 0x and hex digits; no sign, no blanks, no octal (so
// "0300" is three hundred). Anything larger than 0xFFFFFFFF gives
// beyondAnyLimit.
std::optional<std::uint64_t> parseNumber(std::string_view text);

// A base port at which the library acts on a board; nothing otherwise.
std::optional<std::uint16_t> parseBoardBase(std::string_view text);

// "0x" and at least `digits` upper-case hex digits.
std::string hex(std::uint64_t value, int digits = 1);

} // namespace darozo::common
