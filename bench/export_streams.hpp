#pragma once

#include <cstddef>
#include <cstdint>

#include "darozo32.h"
#include "transfer_cases.hpp"

namespace darozo::bench {

// The same stream through the library's own exports, called through the PLT
// of the memory-cell build (libdarozo32_memory_ports.so): the shipped code
// path, compiled as the library compiles it, with loads and stores standing
// in for IN and OUT. The caller selects the board with VexaPortSet first.
template <typename Case>
void exportStream(CaseBuffer<Case> buffer) noexcept
{
    using Element = typename Case::Element;
    constexpr bool reads = Case::direction == Direction::boardToBuffer;
    for (std::size_t call = 0; call < callsPerStream; ++call) {
        const std::size_t first = call * static_cast<std::size_t>(wordsPerCall);
        const auto address = static_cast<std::int16_t>(formatBits<Case>() | first);
        if constexpr (reads && sizeof(Element) == 4)
            VexaMemoryRead(address, buffer + first, wordsPerCall);
        else if constexpr (reads)
            VexaMemoryRead16(address, buffer + first, wordsPerCall);
        else if constexpr (sizeof(Element) == 4)
            VexaMemoryWrite(address, buffer + first, wordsPerCall);
        else
            VexaMemoryWrite16(address, buffer + first, wordsPerCall);
    }
}

} // namespace darozo::bench
