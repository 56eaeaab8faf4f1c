#pragma once

#include <cstdint>
#include <type_traits>

#include "board_state.hpp"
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
template <Direction direction, typename Element, bool wide, typename Ports>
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

// One algorithm for all four exports. Ports is anything with inWord(port) and
// outWord(port, value): the real instructions in the library, a memory bus in
// benchmarks and fuzzing.
template <Direction direction, typename Element, typename Ports>
void transfer(BoardState& state, Ports& ports, std::int16_t boardAddress,
              BufferPointer<direction, Element> buffer, std::int16_t count) noexcept
{
    if (!state.selected())
        return;

    const auto base = static_cast<std::uint16_t>(state.basePort);
    const std::uint16_t registerValue = addressRegisterValue(boardAddress);
    if (state.addressShadow != registerValue) {
        ports.outWord(static_cast<std::uint16_t>(base + addressRegisterOffset), registerValue);
        state.addressShadow = registerValue;
    }

    // A null buffer would only crash the host; it moves nothing, like count 0.
    if (count <= 0 || buffer == nullptr)
        return;

    const std::uint16_t data = base + dataRegisterOffset;
    if (isWideFormat(boardAddress))
        moveElements<direction, Element, true>(ports, data, buffer, count);
    else
        moveElements<direction, Element, false>(ports, data, buffer, count);

    // The board stepped once per element; nothing can observe the shadow
    // mid-loop, so it catches up in one addition.
    state.addressShadow = static_cast<std::uint16_t>(registerValue + count);
}

} // namespace darozo::board
