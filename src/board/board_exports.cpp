#include "darozo32.h"

#include "ports/call_note.hpp"
#include "ports/port_backend.hpp"
#include "board_transfer.hpp"

using darozo::board::Direction;
using darozo::board::transfer;
using darozo::ports::PortBackend;
using darozo::ports::PortCall;
using Call = darozo::ports::CallScope<PortBackend>;

namespace {

constinit darozo::board::BoardState boardState;
constinit PortBackend portBackend;

} // namespace

extern "C" {

int16_t DAROZO32_CALL VexaPortSet(int16_t base)
{
    const Call call({PortCall::VexaPortSet, base});
    return darozo::board::selectBoard(boardState, base);
}

void DAROZO32_CALL VexaReset(void)
{
    const Call call({PortCall::VexaReset});
    darozo::board::resetBoard(boardState, portBackend);
}

void DAROZO32_CALL VexaMemoryRead(int16_t address, int32_t* buffer, int16_t count)
{
    const Call call({PortCall::VexaMemoryRead, address, count, buffer == nullptr});
    transfer<Direction::boardToBuffer, int32_t>(boardState, portBackend, address, buffer, count);
}

void DAROZO32_CALL VexaMemoryWrite(int16_t address, const int32_t* buffer, int16_t count)
{
    const Call call({PortCall::VexaMemoryWrite, address, count, buffer == nullptr});
    transfer<Direction::bufferToBoard, int32_t>(boardState, portBackend, address, buffer, count);
}

void DAROZO32_CALL VexaMemoryRead16(int16_t address, int16_t* buffer, int16_t count)
{
    const Call call({PortCall::VexaMemoryRead16, address, count, buffer == nullptr});
    transfer<Direction::boardToBuffer, int16_t>(boardState, portBackend, address, buffer, count);
}

void DAROZO32_CALL VexaMemoryWrite16(int16_t address, const int16_t* buffer, int16_t count)
{
    const Call call({PortCall::VexaMemoryWrite16, address, count, buffer == nullptr});
    transfer<Direction::bufferToBoard, int16_t>(boardState, portBackend, address, buffer, count);
}

} // extern "C"
