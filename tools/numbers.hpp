#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace darozo::tool {

// Values above every limit the tool knows read as this, so that a long run
// of digits is "too large" rather than "not a number".
inline constexpr std::uint64_t beyondAnyLimit = std::uint64_t{1} << 32;

// A number as users write them: decimal digits, or 0x and hex digits; no
// sign, no blanks. Anything larger than 0xFFFFFFFF gives beyondAnyLimit.
std::optional<std::uint64_t> parseNumber(std::string_view text);

// "0x" and at least `digits` upper-case hex digits.
std::string hex(std::uint64_t value, int digits = 1);

// Parses the argument called `name` and checks it against [low, high]; a
// refusal names the argument, quotes it and says what it must be.
std::uint32_t parseArgument(std::string_view name, std::string_view text, std::uint32_t low, std::uint32_t high,
                            std::string_view what);

} // namespace darozo::tool
