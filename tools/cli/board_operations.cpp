/*
 * Reads, writes and resets the board through the functions held in the Library passed in, so the
 * same code serves the real and the virtual board. Each operation sets the base port first,
 * because the calls after it do not take one.
 */
#include "cli/board_operations.hpp"

namespace darozo::tool {

std::vector<std::uint32_t> readWords(const Library& library, std::uint16_t base, std::uint16_t address,
                                     std::uint16_t count, WordFormat format)
{
    // The buffer starts as zeros, so a word the library does not fill comes back as 0.
    std::vector<std::int32_t> buffer(count);
    library.portSet(static_cast<std::int16_t>(base));
    library.memoryRead(boardAddress(address, format), buffer.data(), static_cast<std::int16_t>(count));
    return {buffer.begin(), buffer.end()};
}

void writeWords(const Library& library, std::uint16_t base, std::uint16_t address,
                std::span<const std::uint32_t> words, WordFormat format)
{
    const std::vector<std::int32_t> buffer(words.begin(), words.end());
    library.portSet(static_cast<std::int16_t>(base));
    library.memoryWrite(boardAddress(address, format), buffer.data(), static_cast<std::int16_t>(buffer.size()));
}

void resetBoard(const Library& library, std::uint16_t base)
{
    library.portSet(static_cast<std::int16_t>(base));
    library.reset();
}

} // namespace darozo::tool
