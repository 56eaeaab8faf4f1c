#pragma once

#include <cstdint>

// The add-in board as it sits on the bus: everything the library, the board
// model and the tool know of its registers, its memory and where it may sit.
namespace darozo::board {

// Three word registers from the base port.
inline constexpr std::uint16_t dataRegisterOffset = 0;
inline constexpr std::uint16_t addressRegisterOffset = 2;
inline constexpr std::uint16_t resetRegisterOffset = 4;
inline constexpr std::uint32_t registerPorts = 6;

// Each memory cell holds a 24-bit word; a 16-bit word is its low half.
inline constexpr unsigned cellBits = 24;
inline constexpr std::uint32_t cellMask = (std::uint32_t{1} << cellBits) - 1;
inline constexpr std::uint32_t memoryWords = 0x4000;
inline constexpr std::uint16_t wordAddressMask = 0x3FFF;
inline constexpr std::uint16_t lastWordAddress = wordAddressMask;

// Bit 14 of a board address asks for 24-bit words; the address register
// holds the opposite sense in the same bit (set: 16-bit words).
inline constexpr std::uint16_t wideFormatFlag = 0x4000;

// The library acts on a board only at these bases; anywhere else every
// board function is a silent no-op.
inline constexpr std::uint16_t lowestBase = 0x0101;
inline constexpr std::uint16_t highestBase = 0x7FFF;

// The bus's I/O ports, from 0: the board's and any other a command names.
inline constexpr std::uint32_t highestPort = 0xFFFF;

} // namespace darozo::board
