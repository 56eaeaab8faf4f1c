#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A user's text inside what the tool prints. Control characters (C0, DEL and
// C1) and bytes that are not UTF-8 come out as \xNN, so that no input can
// move a terminal's cursor, recolour it or retitle it. A backslash stays as
// it is: Windows paths are full of them.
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

// The text with each control character and each stray byte escaped.
std::string escaped(std::string_view text);

// The text escaped, cut to quotedCharacters (the first and last half, with
// "..." between) and in single quotes: how a message quotes user input.
std::string quoted(std::string_view text);

} // namespace darozo::common
