#pragma once

#include <cstddef>
#include <cstdint>

#include "counting_bus.hpp"
#include "ports/memory_ports.hpp"
#include "transfer_cases.hpp"

namespace darozo::bench {

// Everything a stream touches, in static storage so that no benchmark
// allocates, and filled with varied bits so that every conversion has work.
struct StreamFixture {
    BoardState state;
    MemoryPorts cells; // the timed bus
    CountingBus bus;   // the counted bus
    alignas(64) std::int32_t elements32[boardWords];
    alignas(64) std::int16_t elements16[boardWords];

    void fill(std::uint32_t seed) noexcept
    {
        std::uint32_t bits = seed;
        auto next = [&bits] {
            bits ^= bits << 13;
            bits ^= bits >> 17;
            bits ^= bits << 5;
            return bits;
        };
        for (auto& word : bus.stream)
            word = static_cast<std::uint16_t>(next());
        for (auto& element : elements32)
            element = static_cast<std::int32_t>(next());
        for (auto& element : elements16)
            element = static_cast<std::int16_t>(next());
        bus.position = 0;
        bus.resetCounts();
        state = BoardState{};
        board::selectBoard(state, static_cast<std::int16_t>(boardBase));
    }

    template <typename Case>
    typename Case::Element* elements() noexcept
    {
        if constexpr (sizeof(typename Case::Element) == 4)
            return elements32;
        else
            return elements16;
    }
};

} // namespace darozo::bench
