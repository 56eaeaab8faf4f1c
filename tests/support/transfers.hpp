#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "darozo32.h"

// The four transfers behind one switch, so that tables can cover all of
// them. Elements travel as 32-bit values; the 16-bit calls take and give
// their low 16 bits, read back sign-extended.
enum class Transfer { read, read16, write, write16 };

inline std::ostream& operator<<(std::ostream& out, Transfer transfer)
{
    constexpr const char* names[] = {"VexaMemoryRead", "VexaMemoryRead16", "VexaMemoryWrite", "VexaMemoryWrite16"};
    return out << names[static_cast<int>(transfer)];
}

inline constexpr Transfer allTransfers[] = {Transfer::read, Transfer::read16, Transfer::write, Transfer::write16};

constexpr bool isRead(Transfer transfer)
{
    return transfer == Transfer::read || transfer == Transfer::read16;
}

// Runs the transfer on a buffer of `count` elements (at least `elements`
// long). For reads the buffer is returned as filled; for writes `elements`
// are the values written.
inline std::vector<std::int32_t> runTransfer(Transfer transfer, std::uint16_t address, std::vector<std::int32_t> elements,
                                             std::int16_t count)
{
    const auto board = static_cast<std::int16_t>(address);
    if (transfer == Transfer::read || transfer == Transfer::write) {
        if (transfer == Transfer::read)
            VexaMemoryRead(board, elements.data(), count);
        else
            VexaMemoryWrite(board, elements.data(), count);
        return elements;
    }
    std::vector<std::int16_t> narrow(elements.begin(), elements.end());
    if (transfer == Transfer::read16)
        VexaMemoryRead16(board, narrow.data(), count);
    else
        VexaMemoryWrite16(board, narrow.data(), count);
    return {narrow.begin(), narrow.end()};
}

// The transfer with a null buffer, as a careless host calls it.
inline void nullBufferTransfer(Transfer transfer, std::uint16_t address, std::int16_t count)
{
    const auto board = static_cast<std::int16_t>(address);
    switch (transfer) {
    case Transfer::read:
        VexaMemoryRead(board, nullptr, count);
        break;
    case Transfer::read16:
        VexaMemoryRead16(board, nullptr, count);
        break;
    case Transfer::write:
        VexaMemoryWrite(board, nullptr, count);
        break;
    case Transfer::write16:
        VexaMemoryWrite16(board, nullptr, count);
        break;
    }
}
