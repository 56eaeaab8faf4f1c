// What the parsers' fuzzers check of all they print, and how they stop.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* fuzzer, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", fuzzer, what);
    std::abort();
}

// Well-formed UTF-8 with no control character (C0, DEL, C1), line ends
// aside if `lineEnds`, and no invisible format character (a bidirectional
// override or isolate, a byte-order mark): text that moves no terminal's
// cursor and reads as its bytes. Decoded here by the standard's table,
// apart from the product's own reader.
inline bool safeForATerminal(std::string_view text, bool lineEnds)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 1;
        char32_t code = lead;
        char32_t least = 0;
        if (lead >= 0x80) {
            if ((lead & 0xE0) == 0xC0)
                length = 2, code = lead & 0x1Fu, least = 0x80;
            else if ((lead & 0xF0) == 0xE0)
                length = 3, code = lead & 0x0Fu, least = 0x800;
            else if ((lead & 0xF8) == 0xF0)
                length = 4, code = lead & 0x07u, least = 0x10000;
            else
                return false;
            if (text.size() - at < length)
                return false;
            for (std::size_t next = 1; next < length; ++next) {
                const auto byte = static_cast<unsigned char>(text[at + next]);
                if ((byte & 0xC0) != 0x80)
                    return false;
                code = code << 6 | (byte & 0x3Fu);
            }
            if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                return false;
        }
        const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
        if (control && !(lineEnds && code == '\n'))
            return false;
        // Invisible format characters: the Arabic letter mark, the
        // zero-width ones and the direction marks, the embeddings and
        // overrides, the word joiner and invisible operators, the isolates,
        // the byte-order mark.
        constexpr char32_t invisible[][2] = {{0x061C, 0x061C}, {0x200B, 0x200F}, {0x202A, 0x202E},
                                             {0x2060, 0x2064}, {0x2066, 0x2069}, {0xFEFF, 0xFEFF}};
        for (const auto& range : invisible) {
            if (code >= range[0] && code <= range[1])
                return false;
        }
        at += length;
    }
    return true;
}

// A refusal quotes a user's text cut to 64 characters: its message is one
// short line, whatever the input.
inline constexpr std::size_t longestMessage = 1024;

inline void checkMessage(const char* fuzzer, std::string_view message)
{
    if (message.size() > longestMessage)
        fail(fuzzer, "a refusal's message is longer than any terminal line should be");
    if (!safeForATerminal(message, false))
        fail(fuzzer, "a refusal's message carries a control character or a stray byte");
}

} // namespace fuzz
