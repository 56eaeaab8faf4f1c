#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <ucontext.h>

#include "fault_trap.hpp"
#include "port_instruction.hpp"

namespace darozo::portio {

namespace {

PortMap* activeMap = nullptr;
struct sigaction previousAction {};

#if defined(__x86_64__)
greg_t& instructionPointer(mcontext_t& context) { return context.gregs[REG_RIP]; }
greg_t& accumulator(mcontext_t& context) { return context.gregs[REG_RAX]; }
greg_t& dataRegister(mcontext_t& context) { return context.gregs[REG_RDX]; }
#elif defined(__i386__)
greg_t& instructionPointer(mcontext_t& context) { return context.gregs[REG_EIP]; }
greg_t& accumulator(mcontext_t& context) { return context.gregs[REG_EAX]; }
greg_t& dataRegister(mcontext_t& context) { return context.gregs[REG_EDX]; }
#else
#error "the fault trap decodes x86 instructions only"
#endif

void passOn(int signal, siginfo_t* info, void* context)
{
    if ((previousAction.sa_flags & SA_SIGINFO) != 0 && previousAction.sa_sigaction != nullptr) {
        previousAction.sa_sigaction(signal, info, context);
        return;
    }
    if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
        return;
    }
    // Returning re-executes the faulting instruction, which now meets the
    // default action and ends the process as it would have without us.
    sigaction(SIGSEGV, &previousAction, nullptr);
}

void onSegmentationFault(int signal, siginfo_t* info, void* raw)
{
    auto& context = static_cast<ucontext_t*>(raw)->uc_mcontext;
    // A privileged instruction raises a general protection fault, which the
    // kernel reports as SI_KERNEL; only then is the instruction pointer known
    // to point at readable code.
    if (activeMap != nullptr && info->si_code == SI_KERNEL) {
        auto& ip = instructionPointer(context);
        const auto* code = reinterpret_cast<const std::uint8_t*>(ip);
        if (const auto instruction = decodePortInstruction(code)) {
            servePortInstruction(*activeMap, *instruction, accumulator(context),
                                 static_cast<std::uint16_t>(dataRegister(context)));
            ip += static_cast<greg_t>(instruction->length);
            return;
        }
    }
    passOn(signal, info, raw);
}

} // namespace

FaultTrap::FaultTrap(PortMap& map)
{
    if (activeMap != nullptr)
        throw std::logic_error("a fault trap is already installed");
    struct sigaction action {};
    action.sa_sigaction = onSegmentationFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    activeMap = &map;
    if (sigaction(SIGSEGV, &action, &previousAction) != 0) {
        activeMap = nullptr;
        throw std::runtime_error("cannot install the SIGSEGV handler");
    }
}

FaultTrap::~FaultTrap()
{
    sigaction(SIGSEGV, &previousAction, nullptr);
    activeMap = nullptr;
}

} // namespace darozo::portio
