#include "numbers.hpp"

#include <algorithm>
#include <cstdio>

#include "tool_error.hpp"

namespace darozo::tool {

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

std::string hex(std::uint64_t value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

std::uint32_t parseArgument(std::string_view name, std::string_view text, std::uint32_t low, std::uint32_t high,
                            std::string_view what)
{
    const std::string shown = std::string(name) + " '" + std::string(text) + "'";
    const auto value = parseNumber(text);
    if (!value)
        throw badInput(shown + ": not a number (write decimal, or hex with 0x)");
    if (*value < low || *value > high)
        throw badInput(shown + ": " + std::string(what) + " must lie from " + hex(low) + " to " + hex(high));
    return static_cast<std::uint32_t>(*value);
}

} // namespace darozo::tool
