/*
 * Reads the environment into the virtual board's settings. A base that cannot be used does not
 * throw here: it passes on as an empty base plus a message, which settingsFromEnvironment hands
 * over unchanged.
 */
#include "board_settings.hpp"

#include <cstdlib>
#include <utility>

#include "board/board_layout.hpp"
#include "board_state_file.hpp"
#include "numbers.hpp"
#include "user_text.hpp"

namespace darozo::virt {

BaseSetting baseFromEnvironment()
{
    const char* text = std::getenv(baseVariable);
    if (text == nullptr || *text == '\0')
        return {defaultVirtualBase, {}};
    const auto number = common::parseNumberWithin(text, board::lowestBase, board::highestBase, common::boardBaseCalled);
    // The range check has already run, so the cast to 16 bits drops nothing.
    if (number.value)
        return {static_cast<std::uint16_t>(*number.value), {}};
    return {std::nullopt, std::string(baseVariable) + " " + common::quoted(text) + ": " + number.problem};
}

BoardSettings settingsFromEnvironment()
{
    auto setting = baseFromEnvironment();
    return {setting.base, defaultStatePath(), defaultQuietPeriod, std::move(setting.problem)};
}

} // namespace darozo::virt
