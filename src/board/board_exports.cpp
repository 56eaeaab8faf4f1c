#include "darozo32.h"

#include "ports/port_backend.hpp"
#include "board_transfer.hpp"

using darozo::board::Direction;
using darozo::board::transfer;
using darozo::ports::PortBackend;

namespace {

constinit darozo::board::BoardState boardState;
constinit PortBackend portBackend;

} // namespace

extern "C" {

int16_t DAROZO32_CALL VexaPortSet(int16_t base)
{
    return darozo::board::selectBoard(boardState, base);
}

void DAROZO32_CALL VexaReset(void)
{
    darozo::board::resetBoard(boardState, portBackend);
}

void DAROZO32_CALL VexaMemoryRead(int16_t address, int32_t* buffer, int16_t count)
{
    transfer<Direction::boardToBuffer, int32_t>(boardState, portBackend, address, buffer, count);
}

void DAROZO32_CALL VexaMemoryWrite(int16_t address, const int32_t* buffer, int16_t count)
{
    transfer<Direction::bufferToBoard, int32_t>(boardState, portBackend, address, buffer, count);
}

void DAROZO32_CALL VexaMemoryRead16(int16_t address, int16_t* buffer, int16_t count)
{
    transfer<Direction::boardToBuffer, int16_t>(boardState, portBackend, address, buffer, count);
}

void DAROZO32_CALL VexaMemoryWrite16(int16_t address, const int16_t* buffer, int16_t count)
{
    transfer<Direction::bufferToBoard, int16_t>(boardState, portBackend, address, buffer, count);
}

} // extern "C"
