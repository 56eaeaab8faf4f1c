#pragma once

#include <atomic>
#include <cstdint>

#include "call_note.hpp"

namespace darozo::ports {

// What a traced backend hands the bus trace, defined with the traced
// flavour's own source (traced/traced_ports.cpp): each access as the bus
// answered it, and the export it serves.
struct TracedAccess {
    bool in;
    bool word;
    std::uint16_t port;
    std::uint16_t value;
};
void recordTracedAccess(const TracedAccess& access) noexcept;
// False when the process has no trace.
bool noteTracedCall(const CallNote& note) noexcept;
void noteTracedCallEnd() noexcept;

// The accesses of `Bus`, each recorded after it was made, with the value it
// gave. Once the process is known to have no trace, an access pays one load.
template <typename Bus>
struct TracedPorts {
    static std::uint8_t inByte(std::uint16_t port) noexcept
    {
        const std::uint8_t value = Bus::inByte(port);
        record({true, false, port, value});
        return value;
    }

    static std::uint16_t inWord(std::uint16_t port) noexcept
    {
        const std::uint16_t value = Bus::inWord(port);
        record({true, true, port, value});
        return value;
    }

    static void outByte(std::uint16_t port, std::uint8_t value) noexcept
    {
        Bus::outByte(port, value);
        record({false, false, port, value});
    }

    static void outWord(std::uint16_t port, std::uint16_t value) noexcept
    {
        Bus::outWord(port, value);
        record({false, true, port, value});
    }

    static void beginCall(const CallNote& note) noexcept
    {
        if (!untraced.load(std::memory_order_relaxed) && !noteTracedCall(note))
            untraced.store(true, std::memory_order_relaxed);
    }
    static void endCall() noexcept
    {
        if (!untraced.load(std::memory_order_relaxed))
            noteTracedCallEnd();
    }
    static inline std::atomic<bool> untraced{false};

private:
    static void record(const TracedAccess& access) noexcept
    {
        if (!untraced.load(std::memory_order_relaxed))
            recordTracedAccess(access);
    }
};

} // namespace darozo::ports
