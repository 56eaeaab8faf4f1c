#include "board_settings.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "board_state_file.hpp"

namespace darozo::virt {

std::optional<std::uint16_t> parseBase(std::string_view text)
{
    int radix = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        radix = 16;
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, radix);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    if (value < 0x0101 || value > 0x7FFF)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

BoardSettings settingsFromEnvironment()
{
    BoardSettings settings{defaultVirtualBase, defaultStatePath(), defaultQuietPeriod};
    if (const char* base = std::getenv("DAROZO32_VIRTUAL_BASE"); base != nullptr && *base != '\0') {
        if (const auto parsed = parseBase(base))
            settings.base = *parsed;
        else
            std::fprintf(stderr, "darozo32 virtual board: DAROZO32_VIRTUAL_BASE=%s is not a base from 0x101 to 0x7fff;"
                                 " the board sits at 0x%x\n", base, unsigned{defaultVirtualBase});
    }
    return settings;
}

} // namespace darozo::virt
