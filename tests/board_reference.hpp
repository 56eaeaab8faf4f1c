#pragma once

#include <cstdint>
#include <vector>

#include "port_map.hpp"

// A deterministic stream of words (xorshift), so that the device under the
// library and the reference beside it see the same values: each side owns a
// copy seeded alike, and they share no other code.
struct WordStream {
    std::uint32_t state;
    std::uint16_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<std::uint16_t>(state >> 8);
    }
    static std::uint16_t fromContext(void* context) { return static_cast<WordStream*>(context)->next(); }
};

// The cell the board holds once `element` was written to it: a 24-bit two's-
// complement pattern in 24-bit words (16-bit elements carry their sign up,
// 32-bit ones lose bits 24 to 31), its low 16 bits in 16-bit words.
std::uint32_t cellAfterWrite(std::int64_t element, bool narrow, bool wide);

// An independent, deliberately plain statement of what the library must do
// with the board: every step in the order the protocol describes it, one
// element at a time, the shadow counting as a 16-bit register.
class BoardReference {
public:
    using WordSource = std::uint16_t (*)(void* context);

    BoardReference(WordSource nextWord, void* context) : nextWord_(nextWord), context_(context) {}

    void portSet(std::int16_t base);
    void reset();
    void hostWordOut(std::uint16_t port, std::uint16_t value);
    std::uint16_t hostWordIn(std::uint16_t port);
    // Elements are 32-bit or 16-bit as the call's element width says; the
    // 16-bit ones are kept in the low half; a null buffer moves nothing.
    void read(std::uint16_t address, std::vector<std::int32_t>* buffer, bool narrow, std::int16_t count);
    void write(std::uint16_t address, const std::vector<std::int32_t>* buffer, bool narrow, std::int16_t count);

    std::vector<darozo::portio::PortAccess> trace;

    bool selected() const;
    // The library's whole state, as the protocol defines it.
    std::int16_t basePort() const { return static_cast<std::int16_t>(base_); }
    std::uint16_t addressShadow() const { return static_cast<std::uint16_t>(shadow_); }

private:
    std::uint16_t registerValue(std::uint16_t address) const;
    void loadAddress(std::uint16_t value);
    std::uint16_t wordIn(std::uint16_t port);
    void wordOut(std::uint16_t port, std::uint16_t value);

    WordSource nextWord_;
    void* context_;
    std::int32_t base_ = 0;
    std::uint32_t shadow_ = 0xFFFF;
};
