#pragma once

#include <cstdint>

namespace darozo::ports {

// Ports as memory cells: each operation is the one load or store that stands
// in for the IN or OUT instruction, so that the path around it can be timed
// in a process that may not execute the real instruction.
struct MemoryPorts {
    static inline volatile std::uint8_t byteCells[0x10000];
    static inline volatile std::uint16_t wordCells[0x10000];

    static std::uint8_t inByte(std::uint16_t port) noexcept { return byteCells[port]; }
    static std::uint16_t inWord(std::uint16_t port) noexcept { return wordCells[port]; }
    static void outByte(std::uint16_t port, std::uint8_t value) noexcept { byteCells[port] = value; }
    static void outWord(std::uint16_t port, std::uint16_t value) noexcept { wordCells[port] = value; }
};

} // namespace darozo::ports
