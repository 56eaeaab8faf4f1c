/*
 * Parses the board options and works out which memory words and I/O ports a command will touch.
 * The numeric parsers narrow to 16 bits only after parseArgument has checked the range.
 * checkRegion then tests address and count together, since each may be valid alone while their sum
 * passes the end of memory.
 */
#include "base/board_region.hpp"

#include "base/arguments.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

WordFormat parseFormat(std::string_view text)
{
    // The text is matched exactly and not parsed as a number, so "0x10" is refused although it
    // equals 16.
    if (text == "16")
        return WordFormat::bits16;
    if (text == "24")
        return WordFormat::bits24;
    throw badInput("--format " + common::quoted(text) + ": the word format is 16 or 24");
}

std::uint16_t parseBase(std::string_view text)
{
    return static_cast<std::uint16_t>(parseArgument("--base", text, lowestBase, highestBase, common::boardBaseCalled));
}

std::uint16_t parseWordAddress(std::string_view text)
{
    return static_cast<std::uint16_t>(parseArgument("--address", text, 0, lastWordAddress, "a word address"));
}

std::uint16_t parseCount(std::string_view text)
{
    return static_cast<std::uint16_t>(parseArgument("--count", text, 1, boardMemoryWords, "the count"));
}

void checkRegion(std::uint16_t address, std::uint32_t count, const std::string& what)
{
    // Tested first, so that the sum below stays small and cannot wrap for a huge count.
    if (count > boardMemoryWords)
        throw badInput(what + ": " + std::to_string(count) + " words are more than the board's memory holds (" +
                       std::to_string(boardMemoryWords) + ")");
    // Address 0x3FFF with count 2 gives 0x4000 and is refused. An empty region at address 0 wraps
    // to the largest 32-bit value here, which is why the test below looks at count first and lets
    // it pass.
    const std::uint32_t last = address + count - 1;
    if (count > 0 && last > lastWordAddress)
        throw badInput(what + ": " + std::to_string(count) + " words from word address " + hex(address, 4) +
                       " would pass word address " + hex(lastWordAddress, 4) + " (the last would be " + hex(last, 4) +
                       ")");
}

std::string describe(const PortRange& range)
{
    if (range.count == 1)
        return "port " + hex(range.first, 4);
    // The end is inclusive: 4 ports from 0x300 run to 0x303.
    return "ports " + hex(range.first, 4) + " to " + hex(range.first + range.count - 1, 4);
}

PortRange boardPorts(std::uint16_t base, BoardUse use)
{
    // Data and address registers for transfers, the reset register alone
    // for a reset.
    if (use == BoardUse::reset)
        return {static_cast<std::uint16_t>(base + board::resetRegisterOffset), 2};
    if (use == BoardUse::host)
        return {base, board::registerPorts};
    // The added 2 covers both ports of the address register, which is accessed as a word.
    return {static_cast<std::uint16_t>(base + board::dataRegisterOffset), board::addressRegisterOffset + 2u};
}

PortRange rawPorts(std::uint16_t port, bool word)
{
    return {port, word ? 2u : 1u};
}

std::uint16_t parseRawPort(std::string_view text, bool word)
{
    const auto port = parseArgument("PORT", text, 0, highestPort, "a port");
    // The range check above has accepted the last port, which is right for a byte; only a word
    // needs the port after it.
    if (word && port == highestPort)
        throw badInput("PORT " + common::quoted(text) + ": a word at port " + hex(highestPort, 4) +
                       " would take port " + hex(highestPort + 1, 5) + " too, past the last port, " +
                       hex(highestPort, 4) + "; a word's port lies from 0 to " + hex(highestPort - 1, 4));
    return static_cast<std::uint16_t>(port);
}

} // namespace darozo::tool
