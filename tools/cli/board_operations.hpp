#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/board_region.hpp"
#include "cli/library.hpp"

namespace darozo::tool {

// The board commands, through the library's public functions only. The
// caller has checked the region and arranged for the ports to answer.
std::vector<std::uint32_t> readWords(const Library& library, std::uint16_t base, std::uint16_t address,
                                     std::uint16_t count, WordFormat format);
void writeWords(const Library& library, std::uint16_t base, std::uint16_t address,
                std::span<const std::uint32_t> words, WordFormat format);
void resetBoard(const Library& library, std::uint16_t base);

} // namespace darozo::tool
