#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/board_region.hpp"

namespace darozo::tool {

// Words as text, in one of two forms. Words alone: decimal or 0x hex
// numbers separated by white space. Or the rows of a dump (dumpText): each
// line a word address in hex and dumpRowMark, then words of as many hex
// digits, without 0x, as a dump of `format` writes, every row starting where
// the one before ends. '#' starts a comment to the end of the line in both.
// Every word must fit the format; a file that mixes the forms, a row that
// leaves a gap or overlaps, or words of the other format's dump are refused,
// naming `source` and the line.
struct WordText {
    std::vector<std::uint32_t> words;
    std::optional<std::uint16_t> firstRowAddress; // a dump's rows say where they go
};
WordText parseWordText(std::string_view text, WordFormat format, const std::string& source);

// The words that `load` writes from word address `address`: FILE ("-":
// standard input) as text, or raw. Reads no more of it than the board's
// memory takes in that form (input_limits.hpp); refuses a file that holds
// more, more than fit from `address`, no word at all, or a dump whose rows
// start elsewhere.
std::vector<std::uint32_t> readWordFile(const std::string& file, std::uint16_t address, WordFormat format, bool raw);

// Words as little-endian binary: two bytes a word in 16-bit format, three in
// 24-bit format.
std::vector<std::uint32_t> parseRawWords(std::string_view bytes, WordFormat format, const std::string& source);
std::string rawWords(std::span<const std::uint32_t> words, WordFormat format);

// A hex dump: the word address of each row and dumpRowMark, then up to
// eight words, in hex without 0x.
inline constexpr std::size_t dumpWordsPerRow = 8;
inline constexpr char dumpRowMark = ':';
std::string dumpText(std::uint16_t firstAddress, std::span<const std::uint32_t> words, WordFormat format);

struct Mismatch {
    std::uint16_t address;
    std::uint32_t wrote;
    std::uint32_t read;
    friend bool operator==(const Mismatch&, const Mismatch&) = default;
};

std::vector<Mismatch> compareWords(std::uint16_t firstAddress, std::span<const std::uint32_t> wrote,
                                   std::span<const std::uint32_t> read);
std::string describe(const Mismatch& mismatch, WordFormat format);

} // namespace darozo::tool
