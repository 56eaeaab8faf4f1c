#include <cstdint>
#include <stdexcept>
#include <windows.h>

#include "fault_trap.hpp"
#include "port_instruction.hpp"

namespace darozo::portio {

namespace {

PortMap* activeMap = nullptr;
void* handlerHandle = nullptr;

#if defined(_WIN64)
DWORD64& instructionPointer(CONTEXT& context) { return context.Rip; }
DWORD64& accumulator(CONTEXT& context) { return context.Rax; }
DWORD64& dataRegister(CONTEXT& context) { return context.Rdx; }
#else
DWORD& instructionPointer(CONTEXT& context) { return context.Eip; }
DWORD& accumulator(CONTEXT& context) { return context.Eax; }
DWORD& dataRegister(CONTEXT& context) { return context.Edx; }
#endif

LONG CALLBACK onException(EXCEPTION_POINTERS* exception)
{
    if (activeMap == nullptr || exception->ExceptionRecord->ExceptionCode != STATUS_PRIVILEGED_INSTRUCTION)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT& context = *exception->ContextRecord;
    auto& ip = instructionPointer(context);
    const auto instruction = decodePortInstruction(reinterpret_cast<const std::uint8_t*>(ip));
    if (!instruction)
        return EXCEPTION_CONTINUE_SEARCH;
    servePortInstruction(*activeMap, *instruction, accumulator(context),
                         static_cast<std::uint16_t>(dataRegister(context)));
    ip += instruction->length;
    return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace

FaultTrap::FaultTrap(PortMap& map)
{
    if (activeMap != nullptr)
        throw std::logic_error("a fault trap is already installed");
    activeMap = &map;
    handlerHandle = AddVectoredExceptionHandler(1, onException);
    if (handlerHandle == nullptr) {
        activeMap = nullptr;
        throw std::runtime_error("cannot install the vectored exception handler");
    }
}

FaultTrap::~FaultTrap()
{
    RemoveVectoredExceptionHandler(handlerHandle);
    handlerHandle = nullptr;
    activeMap = nullptr;
}

} // namespace darozo::portio
