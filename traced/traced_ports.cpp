#include "ports/traced_ports.hpp"

#include <cstdlib>

#include "bus_trace.hpp"
#include "environment_variables.hpp"
#include "numbers.hpp"

namespace darozo::ports {

namespace {

// The tool says where the board sits; 0 when it did not (the raw port
// commands), as where no board answers.
std::uint16_t tracedBoardBase()
{
    const char* text = std::getenv(common::environment::handoff::tracedBoardBase);
    if (text == nullptr)
        return 0;
    return common::parseBoardBase(text).value_or(0);
}

virt::BusTrace* processTrace() noexcept
{
    static virt::BusTrace* const trace =
        virt::openTraceFromEnvironment(virt::TraceBoard::realBoard, tracedBoardBase);
    return trace;
}

} // namespace

void recordTracedAccess(const TracedAccess& access) noexcept
{
    if (virt::BusTrace* trace = processTrace())
        trace->access(access.in ? portio::Access::in : portio::Access::out,
                      access.word ? portio::Width::word : portio::Width::byte, access.port, access.value);
}

bool noteTracedCall(const CallNote& note) noexcept
{
    virt::BusTrace* trace = processTrace();
    if (trace != nullptr)
        trace->beginCall(note);
    return trace != nullptr;
}

void noteTracedCallEnd() noexcept
{
    if (virt::BusTrace* trace = processTrace())
        trace->endCall();
}

} // namespace darozo::ports
