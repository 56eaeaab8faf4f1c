#include "board_model.hpp"

namespace darozo::model {

namespace {
constexpr std::uint16_t dataOffset = board::dataRegisterOffset;
constexpr std::uint16_t addressOffset = board::addressRegisterOffset;
constexpr std::uint16_t resetOffset = board::resetRegisterOffset;
} // namespace

std::uint16_t BoardModel::read(std::uint16_t offset, portio::Width width)
{
    return width == portio::Width::word ? readWord(offset) : portio::allOnes(width);
}

void BoardModel::write(std::uint16_t offset, portio::Width width, std::uint16_t value)
{
    if (width == portio::Width::word)
        writeWord(offset, value);
}

std::uint16_t BoardModel::readWord(std::uint16_t offset)
{
    switch (offset) {
    case dataOffset: {
        const std::uint32_t value = currentCell();
        const bool wide = counter_.wideFormat();
        const bool secondHalf = counter_.secondHalf();
        counter_.transfer();
        if (!wide)
            return static_cast<std::uint16_t>(value);
        return static_cast<std::uint16_t>(secondHalf ? value & 0xFF : value >> 8);
    }
    case addressOffset:
        return counter_.value();
    default:
        return portio::allOnes(portio::Width::word);
    }
}

void BoardModel::writeWord(std::uint16_t offset, std::uint16_t value)
{
    switch (offset) {
    case dataOffset:
        if (!counter_.wideFormat())
            currentCell() = value;
        else if (!counter_.secondHalf())
            firstHalf_ = value;
        else
            currentCell() = ((std::uint32_t{firstHalf_} << 8) | (value & 0xFFu)) & cellMask;
        counter_.transfer();
        break;
    case addressOffset:
        counter_.load(value);
        break;
    case resetOffset:
        ++resetCount_;
        counter_.reset();
        break;
    default:
        break;
    }
}

} // namespace darozo::model
