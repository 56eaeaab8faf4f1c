#include "board_model.hpp"

namespace darozo::virt {

namespace {
constexpr std::uint16_t dataOffset = board::dataRegisterOffset;
constexpr std::uint16_t addressOffset = board::addressRegisterOffset;
constexpr std::uint16_t resetOffset = board::resetRegisterOffset;
} // namespace

void BoardModel::step()
{
    ++addressRegister_;
    secondHalf_ = false;
}

std::uint16_t BoardModel::read(std::uint16_t offset, Width width)
{
    if (width != Width::word)
        return allOnes(width);
    switch (offset) {
    case dataOffset: {
        const std::uint32_t value = currentCell();
        if (!wideFormat()) {
            step();
            return static_cast<std::uint16_t>(value);
        }
        if (!secondHalf_) {
            secondHalf_ = true;
            return static_cast<std::uint16_t>(value >> 8);
        }
        step();
        return static_cast<std::uint16_t>(value & 0xFF);
    }
    case addressOffset:
        return addressRegister_;
    default:
        return allOnes(width);
    }
}

void BoardModel::write(std::uint16_t offset, Width width, std::uint16_t value)
{
    if (width != Width::word)
        return;
    switch (offset) {
    case dataOffset:
        if (!wideFormat()) {
            currentCell() = value;
            step();
        } else if (!secondHalf_) {
            firstHalf_ = value;
            secondHalf_ = true;
        } else {
            currentCell() = ((std::uint32_t{firstHalf_} << 8) | (value & 0xFFu)) & cellMask;
            step();
        }
        break;
    case addressOffset:
        addressRegister_ = value;
        secondHalf_ = false;
        break;
    case resetOffset:
        ++resetCount_;
        addressRegister_ = 0;
        secondHalf_ = false;
        break;
    default:
        break;
    }
}

} // namespace darozo::virt
