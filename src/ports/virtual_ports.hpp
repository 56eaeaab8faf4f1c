#pragma once

#include <cstdint>

#include "call_note.hpp"

namespace darozo::ports {

// The ports of the virtual-board build: each operation is one access to the
// process's virtual board instead of an IN or OUT, so the library runs without
// hardware and without I/O permission. Defined in virtual/virtual_ports.cpp.
struct VirtualPorts {
    static std::uint8_t inByte(std::uint16_t port) noexcept;
    static std::uint16_t inWord(std::uint16_t port) noexcept;
    static void outByte(std::uint16_t port, std::uint8_t value) noexcept;
    static void outWord(std::uint16_t port, std::uint16_t value) noexcept;

    // Which export the accesses serve, for the bus trace (virtual/bus_trace.cpp).
    static void beginCall(const CallNote& note) noexcept;
    static void endCall() noexcept;
};

} // namespace darozo::ports
