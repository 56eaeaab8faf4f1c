// Numbers as the tool's users write them, read by std::from_chars apart
// from the product's parser: decimal digits, or 0x/0X and hex digits; past
// 0xFFFFFFFF, 1 << 32.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fuzz {

inline std::optional<std::uint64_t> modelNumber(std::string_view text)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex)
        text.remove_prefix(2);
    if (text.empty())
        return std::nullopt;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !(hex && letter))
            return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, hex ? 16 : 10);
    if (error == std::errc::result_out_of_range || value > 0xFFFFFFFFu)
        return std::uint64_t{1} << 32;
    return value;
}

} // namespace fuzz
