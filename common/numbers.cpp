#include "numbers.hpp"

#include <algorithm>

#include "board/board_layout.hpp"

namespace darozo::common {

std::optional<std::uint64_t> parseNumber(std::string_view text)
{
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = std::min(value * base + digit, beyondAnyLimit);
    }
    return value;
}

NumberWithin parseNumberWithin(std::string_view text, std::uint64_t low, std::uint64_t high, std::string_view what)
{
    const auto value = parseNumber(text);
    const std::string range = std::string(what) + " must lie from " + hex(low) + " to " + hex(high);
    if (!value) {
        if (text.size() > 1 && text[0] == '-' && parseNumber(text.substr(1)))
            return {std::nullopt, "negative numbers are not taken; " + range};
        return {std::nullopt, "not a number (write decimal, or hex with 0x)"};
    }
    if (*value < low || *value > high)
        return {std::nullopt, range};
    return {value, {}};
}

std::optional<std::uint16_t> parseBoardBase(std::string_view text)
{
    const auto value = parseNumber(text);
    if (!value || *value < board::lowestBase || *value > board::highestBase)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::string hex(std::uint64_t value, int digits)
{
    char text[18];
    return std::string(text, putHex(text, value, digits));
}

} // namespace darozo::common
