#pragma once

#include <cstddef>
#include <cstdint>

#include "board_state.hpp"
#include "board_transfer.hpp"
#include "counting_bus.hpp"
#include "ports/memory_ports.hpp"

namespace darozo::bench {

using board::BoardState;
using ports::MemoryPorts;
using board::Direction;

// A host streams the whole memory in calls of a few hundred words.
inline constexpr std::int16_t wordsPerCall = 256;
inline constexpr std::size_t callsPerStream = boardWords / wordsPerCall;
inline constexpr std::uint16_t wideFormatAddress = 0x4000;

// The library's side of one call, as an export makes it. noipa keeps the
// compiler from specialising the call for the benchmark's constant count
// or inlining it into the stream, which a host's call through the export
// could not have either.
template <Direction direction, typename Element, typename Bus>
[[gnu::noipa]] void libraryCall(BoardState& state, Bus& bus, std::int16_t address,
                                board::BufferPointer<direction, Element> buffer, std::int16_t count) noexcept
{
    board::transfer<direction, Element>(state, bus, address, buffer, count);
}

// The floors: for each transfer and format, the least a call can do — the
// same conversion, one loop, nothing else — written without the library's
// code. Their calls get the same noipa boundary. Both sides are templates
// over the bus: timed over memory cells, counted over the CountingBus.
struct MemoryRead16Bit {
    static constexpr const char* name = "VexaMemoryRead 16-bit";
    static constexpr Direction direction = Direction::boardToBuffer;
    static constexpr bool wide = false;
    using Element = std::int32_t;
    template <typename Bus>
    [[gnu::noipa]] static void floorCall(Bus& bus, std::uint16_t data, std::int32_t* buffer,
                                         std::int16_t count) noexcept
    {
        for (std::int32_t* end = buffer + count; buffer != end; ++buffer)
            *buffer = bus.inWord(data);
    }
};

struct MemoryRead24Bit {
    static constexpr const char* name = "VexaMemoryRead 24-bit";
    static constexpr Direction direction = Direction::boardToBuffer;
    static constexpr bool wide = true;
    using Element = std::int32_t;
    template <typename Bus>
    [[gnu::noipa]] static void floorCall(Bus& bus, std::uint16_t data, std::int32_t* buffer,
                                         std::int16_t count) noexcept
    {
        for (std::int32_t* end = buffer + count; buffer != end; ++buffer) {
            const std::uint32_t high = bus.inWord(data);
            const std::uint32_t low = bus.inWord(data);
            *buffer = static_cast<std::int32_t>(high << 8 | (low & 0xFF));
        }
    }
};

struct MemoryRead16_16Bit {
    static constexpr const char* name = "VexaMemoryRead16 16-bit";
    static constexpr Direction direction = Direction::boardToBuffer;
    static constexpr bool wide = false;
    using Element = std::int16_t;
    template <typename Bus>
    [[gnu::noipa]] static void floorCall(Bus& bus, std::uint16_t data, std::int16_t* buffer,
                                         std::int16_t count) noexcept
    {
        for (std::int16_t* end = buffer + count; buffer != end; ++buffer)
            *buffer = static_cast<std::int16_t>(bus.inWord(data));
    }
};

struct MemoryRead16_24Bit {
    static constexpr const char* name = "VexaMemoryRead16 24-bit";
    static constexpr Direction direction = Direction::boardToBuffer;
    static constexpr bool wide = true;
    using Element = std::int16_t;
    template <typename Bus>
    [[gnu::noipa]] static void floorCall(Bus& bus, std::uint16_t data, std::int16_t* buffer,
                                         std::int16_t count) noexcept
    {
        for (std::int16_t* end = buffer + count; buffer != end; ++buffer) {
            const std::uint32_t high = bus.inWord(data);
            const std::uint32_t low = bus.inWord(data);
            *buffer = static_cast<std::int16_t>((high & 0xFF) << 8 | (low & 0xFF));
        }
    }
};

struct MemoryWrite16Bit {
    static constexpr const char* name = "VexaMemoryWrite 16-bit";
    static constexpr Direction direction = Direction::bufferToBoard;
    static constexpr bool wide = false;
    using Element = std::int32_t;
    template <typename Bus>
    [[gnu::noipa]] static void floorCall(Bus& bus, std::uint16_t data, const std::int32_t* buffer,
                                         std::int16_t count) noexcept
    {
        for (const std::int32_t* end = buffer + count; buffer != end; ++buffer)
            bus.outWord(data, static_cast<std::uint16_t>(*buffer));
    }
};

struct MemoryWrite24Bit {
    static constexpr const char* name = "VexaMemoryWrite 24-bit";
    static constexpr Direction direction = Direction::bufferToBoard;
    static constexpr bool wide = true;
    using Element = std::int32_t;
    template <typename Bus>
    [[gnu::noipa]] static void floorCall(Bus& bus, std::uint16_t data, const std::int32_t* buffer,
                                         std::int16_t count) noexcept
    {
        for (const std::int32_t* end = buffer + count; buffer != end; ++buffer) {
            const auto bits = static_cast<std::uint32_t>(*buffer);
            bus.outWord(data, static_cast<std::uint16_t>(bits >> 8));
            bus.outWord(data, static_cast<std::uint16_t>(bits & 0xFF));
        }
    }
};

struct MemoryWrite16_16Bit {
    static constexpr const char* name = "VexaMemoryWrite16 16-bit";
    static constexpr Direction direction = Direction::bufferToBoard;
    static constexpr bool wide = false;
    using Element = std::int16_t;
    template <typename Bus>
    [[gnu::noipa]] static void floorCall(Bus& bus, std::uint16_t data, const std::int16_t* buffer,
                                         std::int16_t count) noexcept
    {
        for (const std::int16_t* end = buffer + count; buffer != end; ++buffer)
            bus.outWord(data, static_cast<std::uint16_t>(*buffer));
    }
};

struct MemoryWrite16_24Bit {
    static constexpr const char* name = "VexaMemoryWrite16 24-bit";
    static constexpr Direction direction = Direction::bufferToBoard;
    static constexpr bool wide = true;
    using Element = std::int16_t;
    template <typename Bus>
    [[gnu::noipa]] static void floorCall(Bus& bus, std::uint16_t data, const std::int16_t* buffer,
                                         std::int16_t count) noexcept
    {
        for (const std::int16_t* end = buffer + count; buffer != end; ++buffer) {
            const std::int32_t element = *buffer;
            bus.outWord(data, static_cast<std::uint16_t>(element >> 8));
            bus.outWord(data, static_cast<std::uint16_t>(element & 0xFF));
        }
    }
};

template <typename Case>
using CaseBuffer = board::BufferPointer<Case::direction, typename Case::Element>;

template <typename Case>
constexpr std::uint16_t formatBits() noexcept
{
    return Case::wide ? wideFormatAddress : 0;
}

// One whole-memory stream through the library: every call continues where
// the last ended, so only the first may load the address register.
template <typename Case, typename Bus>
void libraryStream(BoardState& state, Bus& bus, CaseBuffer<Case> buffer) noexcept
{
    for (std::size_t call = 0; call < callsPerStream; ++call) {
        const std::size_t first = call * static_cast<std::size_t>(wordsPerCall);
        libraryCall<Case::direction, typename Case::Element, Bus>(
            state, bus, static_cast<std::int16_t>(formatBits<Case>() | first), buffer + first, wordsPerCall);
    }
}

// The same stream at the floor: one address write, then the calls.
template <typename Case, typename Bus>
void floorStream(Bus& bus, std::uint16_t base, CaseBuffer<Case> buffer) noexcept
{
    // Word 0; the register's bit 14 is set for the 16-bit format.
    bus.outWord(static_cast<std::uint16_t>(base + 2), Case::wide ? 0 : 0x4000);
    for (std::size_t call = 0; call < callsPerStream; ++call) {
        const std::size_t first = call * static_cast<std::size_t>(wordsPerCall);
        Case::template floorCall<Bus>(bus, base, buffer + first, wordsPerCall);
    }
}

template <typename Case>
constexpr std::uint64_t portWordsPerElement() noexcept
{
    return Case::wide ? 2 : 1;
}

// Runs f(Case{}) for each of the eight transfers, in table order.
template <typename F>
void forEachCase(F&& f)
{
    f(MemoryRead16Bit{});
    f(MemoryRead24Bit{});
    f(MemoryRead16_16Bit{});
    f(MemoryRead16_24Bit{});
    f(MemoryWrite16Bit{});
    f(MemoryWrite24Bit{});
    f(MemoryWrite16_16Bit{});
    f(MemoryWrite16_24Bit{});
}

} // namespace darozo::bench
