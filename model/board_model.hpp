#pragma once

#include <array>
#include <cstdint>

#include "board/board_layout.hpp"
#include "port_device.hpp"

namespace darozo::virt {

// The add-in board as the library sees it: three word registers (data at +0,
// address at +2, reset at +4) in front of 16K words of 24-bit memory.
//
// The address register is a plain 16-bit counter: bits 0 to 13 are the word
// address, bit 14 set means 16-bit words and clear means 24-bit words. It
// steps after each 16-bit word and after the second transfer of each 24-bit
// word, carrying into the format bit as a real counter would. A reset clears
// it and the half-done 24-bit pair; memory survives a reset.
class BoardModel : public PortDevice {
public:
    static constexpr std::uint32_t memoryWords = board::memoryWords;
    static constexpr std::uint32_t registerPorts = board::registerPorts;
    static constexpr std::uint32_t cellMask = 0xFFFFFF;

    std::uint16_t read(std::uint16_t offset, Width width) override;
    void write(std::uint16_t offset, Width width, std::uint16_t value) override;

    std::uint32_t cell(std::uint16_t wordAddress) const { return memory_[wordAddress & board::wordAddressMask]; }
    void setCell(std::uint16_t wordAddress, std::uint32_t value)
    {
        memory_[wordAddress & board::wordAddressMask] = value & cellMask;
    }
    std::array<std::uint32_t, memoryWords>& memory() { return memory_; }
    const std::array<std::uint32_t, memoryWords>& memory() const { return memory_; }

    std::uint16_t addressRegister() const { return addressRegister_; }
    unsigned resetCount() const { return resetCount_; }

private:
    bool wideFormat() const { return (addressRegister_ & board::wideFormatFlag) == 0; }
    std::uint32_t& currentCell() { return memory_[addressRegister_ & board::wordAddressMask]; }
    void step();

    std::array<std::uint32_t, memoryWords> memory_{};
    std::uint16_t addressRegister_ = 0;
    bool secondHalf_ = false;
    std::uint16_t firstHalf_ = 0;
    unsigned resetCount_ = 0;
};

} // namespace darozo::virt
