/*
 * Turns argument text into a number within inclusive bounds, leaving the check to
 * common::parseNumberWithin, and words ranges for help texts and refusals.
 */
#include "base/arguments.hpp"

#include <string>

#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

std::uint32_t parseArgument(std::string_view name, std::string_view text, std::uint32_t low, std::uint32_t high,
                            std::string_view what)
{
    const auto number = common::parseNumberWithin(text, low, high, what);
    if (!number.value)
        throw badInput(std::string(name) + " " + common::quoted(text) + ": " + number.problem);
    return static_cast<std::uint32_t>(*number.value);
}

std::string rangeText(std::uint32_t low, std::uint32_t high)
{
    // The cut is at 10: 9 prints as "9", while 10 already goes through hex().
    const auto bound = [](std::uint32_t value) { return value < 10 ? std::to_string(value) : hex(value); };
    return bound(low) + " to " + bound(high);
}

} // namespace darozo::tool
