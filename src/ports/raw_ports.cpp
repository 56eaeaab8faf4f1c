#include "darozo32.h"
#include "ports/port_backend.hpp"

using darozo::ports::PortBackend;

extern "C" {

int16_t DAROZO32_CALL VexaInpb(uint16_t port)
{
    return static_cast<int8_t>(PortBackend::inByte(port));
}

int16_t DAROZO32_CALL VexaInpw(uint16_t port)
{
    return static_cast<int16_t>(PortBackend::inWord(port));
}

int32_t DAROZO32_CALL VexaOutpb(uint16_t port, int32_t value)
{
    const auto byte = static_cast<uint8_t>(value);
    PortBackend::outByte(port, byte);
    return byte;
}

int16_t DAROZO32_CALL VexaOutpw(uint16_t port, int16_t value)
{
    PortBackend::outWord(port, static_cast<uint16_t>(value));
    return value;
}

} // extern "C"
