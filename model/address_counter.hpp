#pragma once

#include <cstdint>

#include "board/board_layout.hpp"

namespace darozo::model {

// The board's address register and the first half of a 24-bit word that has
// crossed the data register: how a data access moves the address, apart
// from the memory it reaches.
//
// The register is a plain 16-bit counter: bits 0 to 13 are the word address,
// bit 14 set means 16-bit words and clear means 24-bit words. It steps after
// each 16-bit word and after the second transfer of each 24-bit word,
// carrying into the format bit as a real counter would. A reset clears it
// and the half-done pair.
class AddressCounter {
public:
    std::uint16_t value() const { return value_; }
    std::uint16_t wordAddress() const { return value_ & board::wordAddressMask; }
    bool wideFormat() const { return (value_ & board::wideFormatFlag) == 0; }
    // The first half of a 24-bit word has crossed; the next access is its second.
    bool secondHalf() const { return secondHalf_; }

    // A data register access, read or write.
    void transfer()
    {
        if (wideFormat() && !secondHalf_) {
            secondHalf_ = true;
            return;
        }
        ++value_;
        secondHalf_ = false;
    }
    void load(std::uint16_t value)
    {
        value_ = value;
        secondHalf_ = false;
    }
    void reset() { load(0); }
    // Where another process of the same board left it.
    void restore(std::uint16_t value, bool secondHalf)
    {
        value_ = value;
        secondHalf_ = secondHalf;
    }

private:
    std::uint16_t value_ = 0;
    bool secondHalf_ = false;
};

} // namespace darozo::model
