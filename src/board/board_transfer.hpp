#pragma once

#include <cstdint>
#include <type_traits>

#include "board_state.hpp"
#include "word_formats.hpp"

namespace darozo::board {

enum class Direction { boardToBuffer, bufferToBoard };

template <Direction direction, typename Element>
using BufferPointer = std::conditional_t<direction == Direction::boardToBuffer, Element*, const Element*>;

// One algorithm for all four exports. Ports is anything with inWord(port) and
// outWord(port, value): the real instructions in the library, a memory bus in
// benchmarks and fuzzing.
template <Direction direction, typename Element, typename Ports>
void transfer(BoardState& state, Ports& ports, std::int16_t boardAddress,
              BufferPointer<direction, Element> buffer, std::int16_t count) noexcept
{
    using Codec = ElementCodec<Element>;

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
    const auto end = buffer + count;
    if (isWideFormat(boardAddress)) {
        for (auto element = buffer; element != end; ++element) {
            if constexpr (direction == Direction::boardToBuffer) {
                const std::uint16_t first = ports.inWord(data);
                const std::uint16_t second = ports.inWord(data);
                *element = Codec::fromPair(first, second);
            } else {
                const WordPair pair = Codec::toPair(*element);
                ports.outWord(data, pair.first);
                ports.outWord(data, pair.second);
            }
        }
    } else {
        for (auto element = buffer; element != end; ++element) {
            if constexpr (direction == Direction::boardToBuffer)
                *element = Codec::fromWord(ports.inWord(data));
            else
                ports.outWord(data, Codec::toWord(*element));
        }
    }

    // The board stepped once per element; nothing can observe the shadow
    // mid-loop, so it catches up in one addition.
    state.addressShadow = static_cast<std::uint16_t>(registerValue + count);
}

} // namespace darozo::board
