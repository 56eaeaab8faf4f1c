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

// A number from `low` to `high`, or why `text` is none, in the words every
// message uses: "not a number (write decimal, or hex with 0x)", or "<what>
// must lie from <low> to <high>" (`what` as in "a board's base port"), after
// "negative numbers are not taken; " for a number with a minus sign.
struct NumberWithin {
    std::optional<std::uint64_t> value;
    std::string problem;
};
NumberWithin parseNumberWithin(std::string_view text, std::uint64_t low, std::uint64_t high, std::string_view what);

inline constexpr std::string_view boardBaseCalled = "a board's base port";

// A base port at which the library acts on a board; nothing otherwise.
std::optional<std::uint16_t> parseBoardBase(std::string_view text);

// "0x" and at least `digits` (1 to 16) upper-case hex digits, written at `at`
// (which has room for 18 characters); returns the end. Allocates nothing, for
// the bus trace's recorder.
inline char* putHex(char* at, std::uint64_t value, int digits) noexcept
{
    while (digits < 16 && (value >> (4 * digits)) != 0)
        ++digits;
    *at++ = '0';
    *at++ = 'x';
    for (int digit = digits - 1; digit >= 0; --digit)
        *at++ = "0123456789ABCDEF"[(value >> (4 * digit)) & 0xF];
    return at;
}

// The same as a string.
std::string hex(std::uint64_t value, int digits = 1);

} // namespace darozo::common
