#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace darozo::bench {

inline constexpr std::uint16_t boardBase = 0x300;
inline constexpr std::size_t boardWords = 0x4000;

// A board reduced to what the transfer loops see: the data register streams
// port words out of, or into, an array, the address register moves the
// stream's position, and every access is counted by register. Both the
// library's loops and the floor loops run over it, so they pay the same for
// the bus and any difference between them is their own.
struct CountingBus {
    static constexpr std::uint16_t dataPort = boardBase;
    static constexpr std::uint16_t addressPort = boardBase + 2;
    // Two port words per cell covers the 24-bit format; the mask keeps a
    // runaway loop inside the array.
    static constexpr std::size_t streamMask = 2 * boardWords - 1;

    std::size_t position = 0;
    std::uint64_t dataAccesses = 0;
    std::uint64_t addressWrites = 0;
    std::uint64_t otherAccesses = 0;
    std::array<std::uint16_t, 2 * boardWords> stream{};

    std::uint16_t inWord(std::uint16_t port) noexcept
    {
        if (port != dataPort) {
            ++otherAccesses;
            return 0xFFFF;
        }
        ++dataAccesses;
        return stream[position++ & streamMask];
    }

    void outWord(std::uint16_t port, std::uint16_t value) noexcept
    {
        if (port == dataPort) {
            ++dataAccesses;
            stream[position++ & streamMask] = value;
        } else if (port == addressPort) {
            ++addressWrites;
            // Bit 14 clear in the register selects the 24-bit format.
            const std::size_t cell = value & 0x3FFFu;
            position = (value & 0x4000u) != 0 ? cell : 2 * cell;
        } else {
            ++otherAccesses;
        }
    }

    void resetCounts() noexcept
    {
        dataAccesses = 0;
        addressWrites = 0;
        otherAccesses = 0;
    }
};

} // namespace darozo::bench
