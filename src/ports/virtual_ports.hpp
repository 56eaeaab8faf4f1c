#pragma once

#include <atomic>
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
    // Once the process is known to have no trace, the exports pay one load.
    static void beginCall(const CallNote& note) noexcept
    {
        if (!untraced.load(std::memory_order_relaxed))
            noteCall(note);
    }
    static void endCall() noexcept
    {
        if (!untraced.load(std::memory_order_relaxed))
            noteCallEnd();
    }
    static inline std::atomic<bool> untraced{false};

private:
    static void noteCall(const CallNote& note) noexcept;
    static void noteCallEnd() noexcept;
};

} // namespace darozo::ports
