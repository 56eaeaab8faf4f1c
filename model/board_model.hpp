#pragma once

#include <array>
#include <cstdint>

#include "address_counter.hpp"
#include "board/board_layout.hpp"
#include "port_device.hpp"

namespace darozo::model {

// The add-in board as the library sees it: three word registers (data at +0,
// address at +2, reset at +4) in front of 16K words of 24-bit memory, reached
// through the address counter (address_counter.hpp). Memory survives a reset.
class BoardModel : public portio::PortDevice {
public:
    static constexpr std::uint32_t memoryWords = board::memoryWords;
    static constexpr std::uint32_t registerPorts = board::registerPorts;
    static constexpr std::uint32_t cellMask = board::cellMask;

    std::uint16_t read(std::uint16_t offset, portio::Width width) override;
    void write(std::uint16_t offset, portio::Width width, std::uint16_t value) override;
    // The same for a word access, which is all the board answers.
    std::uint16_t readWord(std::uint16_t offset);
    void writeWord(std::uint16_t offset, std::uint16_t value);

    std::uint32_t cell(std::uint16_t wordAddress) const { return memory_[wordAddress & board::wordAddressMask]; }
    void setCell(std::uint16_t wordAddress, std::uint32_t value)
    {
        memory_[wordAddress & board::wordAddressMask] = value & cellMask;
    }
    std::array<std::uint32_t, memoryWords>& memory() { return memory_; }
    const std::array<std::uint32_t, memoryWords>& memory() const { return memory_; }

    std::uint16_t addressRegister() const { return counter_.value(); }

    // The registers as a board keeps them between accesses: the address
    // register and a 24-bit word half across the data register (its first
    // half, latched). A new board holds the power-on values.
    struct Registers {
        std::uint16_t address = 0;
        bool secondHalf = false;
        std::uint16_t firstHalf = 0;
        friend bool operator==(const Registers&, const Registers&) = default;
    };
    Registers registers() const { return {counter_.value(), counter_.secondHalf(), firstHalf_}; }
    void setRegisters(const Registers& registers)
    {
        counter_.restore(registers.address, registers.secondHalf);
        firstHalf_ = registers.firstHalf;
    }
    unsigned resetCount() const { return resetCount_; }

private:
    std::uint32_t& currentCell() { return memory_[counter_.wordAddress()]; }

    std::array<std::uint32_t, memoryWords> memory_{};
    AddressCounter counter_;
    std::uint16_t firstHalf_ = 0;
    unsigned resetCount_ = 0;
};

} // namespace darozo::model
