#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "port_map.hpp"

namespace darozo::portio {

// An IN or OUT instruction of the forms a port library emits: an optional
// operand-size prefix 0x66 (word instead of doubleword), then EC/ED/EE/EF
// with the port in DX, or E4..E7 with an 8-bit port in the next byte.
struct PortInstruction {
    Access access;
    Width width;
    bool portInDx;
    std::uint8_t immediatePort;
    std::size_t length;
};

// Doubleword forms and anything else are not ours: the caller lets such a
// fault go on to whoever handled it before.
constexpr std::optional<PortInstruction> decodePortInstruction(const std::uint8_t* code) noexcept
{
    std::size_t length = 0;
    const bool operandSizePrefix = code[0] == 0x66;
    if (operandSizePrefix)
        ++length;
    const std::uint8_t opcode = code[length++];

    const bool wide = (opcode & 1) != 0;
    if (wide != operandSizePrefix)
        return std::nullopt;
    const Width width = wide ? Width::word : Width::byte;
    switch (opcode) {
    case 0xEC:
    case 0xED:
        return PortInstruction{Access::in, width, true, 0, length};
    case 0xEE:
    case 0xEF:
        return PortInstruction{Access::out, width, true, 0, length};
    case 0xE4:
    case 0xE5:
        return PortInstruction{Access::in, width, false, code[length], length + 1};
    case 0xE6:
    case 0xE7:
        return PortInstruction{Access::out, width, false, code[length], length + 1};
    default:
        return std::nullopt;
    }
}

// Carries out a decoded instruction on the map. accumulator is the whole
// EAX/RAX; an input replaces only its low 8 or 16 bits, as the processor does.
template <typename Register>
void servePortInstruction(PortMap& map, const PortInstruction& instruction, Register& accumulator,
                          std::uint16_t dx)
{
    const std::uint16_t port = instruction.portInDx ? dx : instruction.immediatePort;
    const std::uint16_t mask = allOnes(instruction.width);
    if (instruction.access == Access::in) {
        const std::uint16_t value = map.read(port, instruction.width);
        accumulator = (accumulator & ~static_cast<Register>(mask)) | value;
    } else {
        map.write(port, instruction.width, static_cast<std::uint16_t>(accumulator) & mask);
    }
}

} // namespace darozo::portio
