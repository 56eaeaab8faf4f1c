#include "board_operations.hpp"

#include <darozo32.h>

namespace darozo::tool {

std::vector<std::uint32_t> readWords(std::uint16_t base, std::uint16_t address, std::uint16_t count, WordFormat format)
{
    std::vector<std::int32_t> buffer(count);
    VexaPortSet(static_cast<std::int16_t>(base));
    VexaMemoryRead(boardAddress(address, format), buffer.data(), static_cast<std::int16_t>(count));
    return {buffer.begin(), buffer.end()};
}

void writeWords(std::uint16_t base, std::uint16_t address, std::span<const std::uint32_t> words, WordFormat format)
{
    const std::vector<std::int32_t> buffer(words.begin(), words.end());
    VexaPortSet(static_cast<std::int16_t>(base));
    VexaMemoryWrite(boardAddress(address, format), buffer.data(), static_cast<std::int16_t>(buffer.size()));
}

void resetBoard(std::uint16_t base)
{
    VexaPortSet(static_cast<std::int16_t>(base));
    VexaReset();
}

} // namespace darozo::tool
