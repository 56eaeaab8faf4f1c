/*
 * Plays the board's port protocol in plain arithmetic and appends each word access to trace.
 * Transfers and reset act only while a base is selected: portSet chooses one, reset drops it. read
 * and write first bring the address register up to date through loadAddress, then move the
 * elements through the port at base_. shadow_ follows the register's value all along, so a
 * transfer whose register value already matches it starts without a new load.
 */
#include "board_reference.hpp"

using darozo::portio::inWord;
using darozo::portio::outWord;

// True for 0x101 to 0x7FFF. The initial 0, the -1 left by reset and negative bases all count as no
// board.
bool BoardReference::selected() const
{
    return base_ >= 257 && base_ <= 32767;
}

std::uint32_t cellAfterWrite(std::int64_t element, bool narrow, bool wide)
{
    std::int64_t pattern = element;
    if (narrow && pattern < 0)
        pattern += 1 << 24;
    // % keeps the sign of its left side, so 2^24 is added before the second %: -1 gives 0xFFFFFF,
    // and 0x12345678 gives 0x345678.
    pattern = ((pattern % (1 << 24)) + (1 << 24)) % (1 << 24);
    return static_cast<std::uint32_t>(wide ? pattern : pattern % 65536);
}

std::uint16_t BoardReference::registerValue(std::uint16_t address) const
{
    std::uint16_t value = address % 16384;
    // Bit 14 is inverted and bit 15 dropped: 0x0010 gives 0x4010, while 0x4010 and 0xC010 both
    // give 0x0010.
    if ((address / 16384) % 2 == 0)
        value = static_cast<std::uint16_t>(value + 16384);
    return value;
}

std::uint16_t BoardReference::wordIn(std::uint16_t port)
{
    const std::uint16_t value = nextWord_(context_);
    trace.push_back(inWord(port, value));
    return value;
}

void BoardReference::wordOut(std::uint16_t port, std::uint16_t value)
{
    trace.push_back(outWord(port, value));
}

void BoardReference::loadAddress(std::uint16_t value)
{
    if (shadow_ != value) {
        wordOut(static_cast<std::uint16_t>(base_ + 2), value);
        shadow_ = value;
    }
}

void BoardReference::portSet(std::int16_t base)
{
    // registerValue never exceeds 0x7FFF, so this value makes the next transfer load the address
    // register.
    shadow_ = 0xFFFF;
    base_ = base;
}

void BoardReference::reset()
{
    if (!selected())
        return;
    const std::int32_t oldBase = base_;
    base_ = -1;
    wordOut(static_cast<std::uint16_t>(oldBase + 4), 0);
}

void BoardReference::hostWordOut(std::uint16_t port, std::uint16_t value)
{
    wordOut(port, value);
}

std::uint16_t BoardReference::hostWordIn(std::uint16_t port)
{
    return wordIn(port);
}

void BoardReference::read(std::uint16_t address, std::vector<std::int32_t>* buffer, bool narrow, std::int16_t count)
{
    if (!selected())
        return;
    loadAddress(registerValue(address));
    if (count <= 0 || buffer == nullptr)
        return;
    const bool wide = (address / 16384) % 2 == 1;
    const auto data = static_cast<std::uint16_t>(base_);
    for (int i = 0; i < count; ++i) {
        std::uint32_t element;
        if (wide) {
            const std::uint32_t first = wordIn(data);
            const std::uint32_t second = wordIn(data);
            // The first word carries bits 8 to 23, the second only its low byte: 0x1234 and 0xAB56
            // give 0x123456, or 0x3456 when narrow.
            element = first * 256 + second % 256;
            if (narrow)
                element %= 65536;
        } else {
            element = wordIn(data);
        }
        if (narrow)
            (*buffer)[static_cast<std::size_t>(i)] = element >= 32768 ? static_cast<std::int32_t>(element) - 65536
                                                                       : static_cast<std::int32_t>(element);
        else
            (*buffer)[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(element);
        // One step per element, even when it took two accesses.
        shadow_ = (shadow_ + 1) % 65536;
    }
}

void BoardReference::write(std::uint16_t address, const std::vector<std::int32_t>* buffer, bool narrow,
                           std::int16_t count)
{
    if (!selected())
        return;
    loadAddress(registerValue(address));
    if (count <= 0 || buffer == nullptr)
        return;
    const bool wide = (address / 16384) % 2 == 1;
    const auto data = static_cast<std::uint16_t>(base_);
    for (int i = 0; i < count; ++i) {
        const std::int64_t element = (*buffer)[static_cast<std::size_t>(i)];
        const std::int64_t pattern = cellAfterWrite(element, narrow, true);
        if (wide) {
            wordOut(data, static_cast<std::uint16_t>(pattern / 256));
            wordOut(data, static_cast<std::uint16_t>(pattern % 256));
        } else {
            wordOut(data, static_cast<std::uint16_t>(pattern % 65536));
        }
        shadow_ = (shadow_ + 1) % 65536;
    }
}
