#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/board_region.hpp"

namespace darozo::tool {

// Words as text: decimal or 0x hex numbers separated by white space, '#'
// starting a comment to the end of the line; a line that starts with a word
// address in hex and dumpRowMark is a row of a dump (dumpText), whose words
// are hex without 0x. Every word must fit the format. A refusal names
// `source` and the line.
std::vector<std::uint32_t> parseWordText(std::string_view text, WordFormat format, const std::string& source);

// The words that `load` writes from word address `address`: FILE ("-":
// standard input) as text, or raw. Reads no more of it than the board's
// memory takes in that form (input_limits.hpp); refuses a file that holds
// more, more than fit from `address`, or no word at all.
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
