#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "board/board_layout.hpp"

namespace darozo::tool {

// The board's memory as the tool lets users address it: plain word
// addresses, the format chosen apart. Only bases at which the library acts
// are taken: anything else would make every board command a silent no-op.
inline constexpr std::uint32_t boardMemoryWords = board::memoryWords;
inline constexpr std::uint32_t lastWordAddress = board::lastWordAddress;
inline constexpr std::uint32_t lowestBase = board::lowestBase;
inline constexpr std::uint32_t highestBase = board::highestBase;
inline constexpr std::uint32_t highestPort = board::highestPort;

enum class WordFormat : unsigned { bits16 = 16, bits24 = board::cellBits };

constexpr std::uint32_t largestWord(WordFormat format)
{
    return format == WordFormat::bits24 ? board::cellMask : 0xFFFFu;
}
constexpr unsigned rawBytesPerWord(WordFormat format)
{
    return static_cast<unsigned>(format) / 8;
}
constexpr int hexDigits(WordFormat format)
{
    return static_cast<int>(format) / 4;
}

// The board address the library takes: the word address with bit 14 set
// for 24-bit words.
constexpr std::int16_t boardAddress(std::uint16_t wordAddress, WordFormat format)
{
    return static_cast<std::int16_t>((wordAddress & lastWordAddress) |
                                     (format == WordFormat::bits24 ? board::wideFormatFlag : 0));
}

WordFormat parseFormat(std::string_view text);
std::uint16_t parseBase(std::string_view text);
std::uint16_t parseWordAddress(std::string_view text);
std::uint16_t parseCount(std::string_view text);

// Refuses a transfer of `count` words from `address` that would pass the
// last word address; `what` names where the count came from.
void checkRegion(std::uint16_t address, std::uint32_t count, const std::string& what);

// A block of I/O ports, first to first + count - 1.
struct PortRange {
    std::uint16_t first;
    std::uint32_t count;
    friend bool operator==(const PortRange&, const PortRange&) = default;
};

std::string describe(const PortRange& range);

// Exactly the ports a command touches: a word access touches two. A host
// program run on the board may use all three registers.
enum class BoardUse { transfer, reset, host };
PortRange boardPorts(std::uint16_t base, BoardUse use);
PortRange rawPorts(std::uint16_t port, bool word);

// The PORT of inb, inw, outb and outw: a word access touches the port
// above too, so a word at the last port would pass the I/O space's end and
// is refused as that, by name.
std::uint16_t parseRawPort(std::string_view text, bool word);

} // namespace darozo::tool
