#pragma once

#include <cstdint>

#include "board_layout.hpp"

namespace darozo::board {

constexpr bool isWideFormat(std::int16_t boardAddress) noexcept
{
    return (static_cast<std::uint16_t>(boardAddress) & wideFormatFlag) != 0;
}

// Bit 15 of the board address never reaches the register.
constexpr std::uint16_t addressRegisterValue(std::int16_t boardAddress) noexcept
{
    const auto address = static_cast<std::uint16_t>(boardAddress);
    return static_cast<std::uint16_t>((address & wordAddressMask) | (~address & wideFormatFlag));
}

// A 24-bit word crosses the data register as two transfers: bits 8 to 23,
// then bits 0 to 7 in the low byte.
struct WordPair {
    std::uint16_t first;
    std::uint16_t second;
    friend constexpr bool operator==(WordPair, WordPair) = default;
};

template <typename Element>
struct ElementCodec;

template <>
struct ElementCodec<std::int32_t> {
    static constexpr std::int32_t fromWord(std::uint16_t word) noexcept { return word; }

    static constexpr std::int32_t fromPair(std::uint16_t first, std::uint16_t second) noexcept
    {
        return static_cast<std::int32_t>((std::uint32_t{first} << 8) | (second & 0xFFu));
    }

    static constexpr std::uint16_t toWord(std::int32_t element) noexcept
    {
        return static_cast<std::uint16_t>(element);
    }

    static constexpr WordPair toPair(std::int32_t element) noexcept
    {
        const auto bits = static_cast<std::uint32_t>(element);
        return {static_cast<std::uint16_t>(bits >> 8), static_cast<std::uint16_t>(bits & 0xFFu)};
    }
};

template <>
struct ElementCodec<std::int16_t> {
    static constexpr std::int16_t fromWord(std::uint16_t word) noexcept
    {
        return static_cast<std::int16_t>(word);
    }

    static constexpr std::int16_t fromPair(std::uint16_t first, std::uint16_t second) noexcept
    {
        return static_cast<std::int16_t>(((first & 0xFFu) << 8) | (second & 0xFFu));
    }

    static constexpr std::uint16_t toWord(std::int16_t element) noexcept
    {
        return static_cast<std::uint16_t>(element);
    }

    // The arithmetic shift carries the sign into the high byte of the first
    // word, so the board stores the element sign-extended to 24 bits.
    static constexpr WordPair toPair(std::int16_t element) noexcept
    {
        return {static_cast<std::uint16_t>(element >> 8), static_cast<std::uint16_t>(element & 0xFF)};
    }
};

} // namespace darozo::board
