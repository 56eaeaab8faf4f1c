#pragma once

#include <cstdint>

namespace darozo::ports {

// Each operation is exactly one IN or OUT instruction. They are inline so that
// the board loops carry no call per word; the "N" constraint lets a constant
// port below 0x100 use the immediate form of the instruction.
struct HardwarePorts {
    static std::uint8_t inByte(std::uint16_t port) noexcept
    {
        std::uint8_t value;
        asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
        return value;
    }

    static std::uint16_t inWord(std::uint16_t port) noexcept
    {
        std::uint16_t value;
        asm volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port));
        return value;
    }

    static void outByte(std::uint16_t port, std::uint8_t value) noexcept
    {
        asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
    }

    static void outWord(std::uint16_t port, std::uint16_t value) noexcept
    {
        asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port));
    }
};

} // namespace darozo::ports
