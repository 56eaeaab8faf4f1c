#include "arguments.hpp"

#include <string>

#include "tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

std::uint32_t parseArgument(std::string_view name, std::string_view text, std::uint32_t low, std::uint32_t high,
                            std::string_view what)
{
    const std::string shown = std::string(name) + " " + common::quoted(text);
    const auto value = parseNumber(text);
    if (!value)
        throw badInput(shown + ": not a number (write decimal, or hex with 0x)");
    if (*value < low || *value > high)
        throw badInput(shown + ": " + std::string(what) + " must lie from " + hex(low) + " to " + hex(high));
    return static_cast<std::uint32_t>(*value);
}

} // namespace darozo::tool
