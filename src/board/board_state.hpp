#pragma once

#include <cstdint>

#include "board_layout.hpp"
#include "ports/port_bus.hpp"

namespace darozo::board {

// The library's whole knowledge of the board: where it is, and what the
// board's address register is believed to hold. 0xFFFF in the shadow matches
// no address register value, so it forces the next transfer to load one.
struct BoardState {
    std::int16_t basePort = 0;
    std::uint16_t addressShadow = 0xFFFF;

    constexpr bool selected() const noexcept { return basePort >= static_cast<std::int16_t>(lowestBase); }
};

inline constexpr std::uint16_t invalidShadow = 0xFFFF;
inline constexpr std::int16_t releasedBase = -1;

constexpr std::int16_t selectBoard(BoardState& state, std::int16_t base) noexcept
{
    state.addressShadow = invalidShadow;
    state.basePort = base;
    return base;
}

// The base is forgotten before the reset write so that a host that faults on
// the write (no I/O permission) is not left believing the board is selected.
template <ports::WordBus Ports>
void resetBoard(BoardState& state, Ports& ports) noexcept
{
    if (!state.selected())
        return;
    const auto base = static_cast<std::uint16_t>(state.basePort);
    state.basePort = releasedBase;
    ports.outWord(static_cast<std::uint16_t>(base + resetRegisterOffset), 0);
}

} // namespace darozo::board
