#pragma once

#include <cstdint>
#include <type_traits>

#include "board_state.hpp"
#include "ports/port_bus.hpp"
#include "word_formats.hpp"

namespace darozo::board {

enum class Direction { boardToBuffer, bufferToBoard };

template <Direction direction, typename Element>
using BufferPointer = std::conditional_t<direction == Direction::boardToBuffer, Element*, const Element*>;

// The loops get a function of their own, entered with the data port as an
// argument. Inlined into transfer, where the base port is live across the
// address-register write, the register allocator kept the port out of DX and
// copied it back before every IN and OUT: one instruction per port access
// more than the loop needs.
template <Direction direction, typename Element, bool wide, ports::WordBus Ports>
[[gnu::noinline]] void moveElements(Ports& ports, std::uint16_t data, BufferPointer<direction, Element> buffer,
                                    std::int16_t count) noexcept
{
    using Codec = ElementCodec<Element>;
    const auto end = buffer + count;
    for (auto element = buffer; element != end; ++element) {
        if constexpr (direction == Direction::boardToBuffer && wide) {
            const std::uint16_t first = ports.inWord(data);
            const std::uint16_t second = ports.inWord(data);
            *element = Codec::fromPair(first, second);
        } else if constexpr (direction == Direction::boardToBuffer) {
            *element = Codec::fromWord(ports.inWord(data));
        } else if constexpr (wide) {
            const WordPair pair = Codec::toPair(*element);
            ports.outWord(data, pair.first);
            ports.outWord(data, pair.second);
        } else {
            ports.outWord(data, Codec::toWord(*element));
        }
    }
}

// One algorithm for all four exports, over any port bus (ports/port_bus.hpp).
template <Direction direction, typename Element, ports::WordBus Ports>
void transfer(BoardState& state, Ports& ports, std::int16_t boardAddress,
              BufferPointer<direction, Element> buffer, std::int16_t count) noexcept
{
    if (!state.selected())
        return;

    const auto base = static_cast<std::uint16_t>(state.basePort);
    const std::uint16_t registerValue = addressRegisterValue(boardAddress);
    if (state.addressShadow != registerValue)
        ports.outWord(static_cast<std::uint16_t>(base + addressRegisterOffset), registerValue);

    // A null buffer would only crash the host; it moves nothing, like count 0.
    if (count <= 0 || buffer == nullptr) {
        state.addressShadow = registerValue;
        return;
    }

    // A host may survive a fault inside the loop (a buffer shorter than
    // count, caught by its own handler). The board has then stepped an
    // unknown number of words, so until the loop is done the shadow must
    // match nothing: the next transfer reloads the register. The store is
    // volatile because nothing the compiler can see reads it before the
    // final value replaces it.
    *static_cast<volatile std::uint16_t*>(&state.addressShadow) = invalidShadow;

    const std::uint16_t data = base + dataRegisterOffset;
    if (isWideFormat(boardAddress))
        moveElements<direction, Element, true>(ports, data, buffer, count);
    else
        moveElements<direction, Element, false>(ports, data, buffer, count);

    // The board stepped once per element.
    state.addressShadow = static_cast<std::uint16_t>(registerValue + count);
}

} // namespace darozo::board
