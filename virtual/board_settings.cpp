#include "board_settings.hpp"

#include <cstdlib>
#include <utility>

#include "board/board_layout.hpp"
#include "board_state_file.hpp"
#include "numbers.hpp"

namespace darozo::virt {

BaseSetting baseFromEnvironment()
{
    const char* text = std::getenv(baseVariable);
    if (text == nullptr || *text == '\0')
        return {defaultVirtualBase, {}};
    if (const auto base = common::parseBoardBase(text))
        return {base, {}};
    return {std::nullopt, std::string(baseVariable) + " '" + text + "': a board's base port must lie from " +
                              common::hex(board::lowestBase) + " to " + common::hex(board::highestBase)};
}

BoardSettings settingsFromEnvironment()
{
    auto setting = baseFromEnvironment();
    return {setting.base, defaultStatePath(), defaultQuietPeriod, std::move(setting.problem)};
}

} // namespace darozo::virt
