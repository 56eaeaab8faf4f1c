#include "darozo32.h"
#include "ports/call_note.hpp"
#include "ports/port_backend.hpp"

using darozo::ports::PortBackend;
using darozo::ports::PortCall;
using Call = darozo::ports::CallScope<PortBackend>;

extern "C" {

int16_t DAROZO32_CALL VexaInpb(uint16_t port)
{
    const Call call({PortCall::VexaInpb, port});
    return static_cast<int8_t>(PortBackend::inByte(port));
}

int16_t DAROZO32_CALL VexaInpw(uint16_t port)
{
    const Call call({PortCall::VexaInpw, port});
    return static_cast<int16_t>(PortBackend::inWord(port));
}

int32_t DAROZO32_CALL VexaOutpb(uint16_t port, int32_t value)
{
    const Call call({PortCall::VexaOutpb, port, value});
    const auto byte = static_cast<uint8_t>(value);
    PortBackend::outByte(port, byte);
    return byte;
}

int16_t DAROZO32_CALL VexaOutpw(uint16_t port, int16_t value)
{
    const Call call({PortCall::VexaOutpw, port, value});
    PortBackend::outWord(port, static_cast<uint16_t>(value));
    return value;
}

} // extern "C"
