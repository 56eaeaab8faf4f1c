#include "user_text.hpp"

#include <cstdio>

namespace darozo::common {

namespace {

// A character, or one stray byte.
std::size_t lengthOfFirst(std::string_view text)
{
    const std::size_t length = firstCharacter(text).length;
    return length == 0 ? 1 : length;
}

void appendEscaped(std::string& out, std::string_view text)
{
    while (!text.empty()) {
        const Utf8Character character = firstCharacter(text);
        const bool shown =
            character.length != 0 && !isControl(character.code) && !isInvisibleFormat(character.code);
        const std::size_t length = character.length == 0 ? 1 : character.length;
        if (shown) {
            out.append(text.substr(0, length));
        } else {
            for (std::size_t at = 0; at < length; ++at) {
                char code[8];
                std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[at])));
                out += code;
            }
        }
        text.remove_prefix(length);
    }
}

} // namespace

Utf8Character firstCharacter(std::string_view text)
{
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned lead = byte(0);
    if (lead < 0x80)
        return {1, lead};
    // The well-formed sequences: no overlong form, no surrogate, nothing
    // past U+10FFFF.
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return {0, 0};
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return {0, 0};
    for (std::size_t at = 1; at < length; ++at) {
        if (byte(at) < 0x80 || byte(at) > 0xBF)
            return {0, 0};
        code = code << 6 | (byte(at) & 0x3Fu);
    }
    return {length, code};
}

std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

std::string quoted(std::string_view text)
{
    std::size_t characters = 0;
    for (std::string_view rest = text; !rest.empty(); rest.remove_prefix(lengthOfFirst(rest)))
        ++characters;
    std::string out = "'";
    if (characters <= quotedCharacters) {
        appendEscaped(out, text);
        return out + "'";
    }
    constexpr std::size_t head = quotedCharacters / 2;
    const std::size_t tailStart = characters - (quotedCharacters - head);
    std::size_t headEnd = 0, offset = 0;
    for (std::size_t character = 0; character < tailStart; ++character) {
        if (character == head)
            headEnd = offset;
        offset += lengthOfFirst(text.substr(offset));
    }
    appendEscaped(out, text.substr(0, headEnd));
    out += "...";
    appendEscaped(out, text.substr(offset));
    return out + "'";
}

} // namespace darozo::common
