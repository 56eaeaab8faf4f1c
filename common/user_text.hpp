#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A user's text inside what the tool prints. Control characters (C0, DEL and
// C1), invisible format characters and bytes that are not UTF-8 come out as
// \xNN, so that no input can move a terminal's cursor, recolour it, retitle
// it, or make a quoted name read otherwise than its bytes. A backslash stays
// as it is: Windows paths are full of them.
namespace darozo::common {

// Longer text in a message is cut to its first and last characters, so that
// a whole file's first word never fills the terminal and a long path still
// shows its file name.
inline constexpr std::size_t quotedCharacters = 64;

struct Utf8Character {
    std::size_t length; // 0: the first byte starts no well-formed character
    char32_t code;
};

// The character at the start of `text` (which is not empty).
Utf8Character firstCharacter(std::string_view text);

constexpr bool isControl(char32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// Characters that show nothing yet change how the text around them reads:
// the bidirectional embeddings, overrides and isolates (which can make a
// name show backwards), the other direction marks, the zero-width ones and
// the byte-order mark.
constexpr bool isInvisibleFormat(char32_t code)
{
    return code == 0x061C || (code >= 0x200B && code <= 0x200F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2060 && code <= 0x2064) || (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
}

// The text with each control character, each invisible format character
// and each stray byte escaped.
std::string escaped(std::string_view text);

// The text escaped, cut to quotedCharacters (the first and last half, with
// "..." between) and in single quotes: how a message quotes user input.
std::string quoted(std::string_view text);

} // namespace darozo::common
