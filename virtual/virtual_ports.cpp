#include "ports/virtual_ports.hpp"

#include <atomic>

#include "board_settings.hpp"
#include "bus_trace.hpp"
#include "lost_words.hpp"
#include "shared_board.hpp"
#include "trace_file.hpp"
#include "trace_format.hpp"

namespace darozo::ports {

namespace {

using darozo::portio::Access;
using darozo::virt::SharedBoard;
using darozo::portio::Width;

std::atomic<SharedBoard*> createdBoard{nullptr};

virt::BusTrace* processTrace() noexcept;

void traceOwnWork(SharedBoard::OwnWork work, std::chrono::nanoseconds took) noexcept
{
    namespace works = darozo::virt::trace::works;
    const std::string_view name = work == SharedBoard::OwnWork::load     ? works::load
                                  : work == SharedBoard::OwnWork::reload ? works::reload
                                                                         : works::writeOut;
    if (darozo::virt::BusTrace* trace = processTrace())
        trace->boardWork(name, static_cast<std::uint64_t>(took.count()));
}

// Made on the first port access, not at load, and never destroyed: a host
// thread may still use the board while the process's statics are torn down.
[[gnu::noinline]] SharedBoard& makeProcessBoard()
{
    static SharedBoard* const board = [] {
        auto* made = new SharedBoard(darozo::virt::settingsFromEnvironment());
        if (processTrace() != nullptr)
            made->observeOwnWork(&traceOwnWork);
        createdBoard = made;
        return made;
    }();
    return *board;
}

// Inline on every access: one load, where the static's guard is a call.
SharedBoard& processBoard()
{
    if (SharedBoard* board = createdBoard.load(std::memory_order_acquire)) [[likely]]
        return *board;
    return makeProcessBoard();
}

// What the last write-out cannot save is lost with the process; the tool
// that started the host, if one listens, hears of it.
struct WriteOutAtExit {
    ~WriteOutAtExit()
    {
        SharedBoard* board = createdBoard.load();
        if (board == nullptr)
            return;
        if (const auto unsaved = board->flushAtExit()) {
            darozo::virt::reportLostWords({unsaved->words, darozo::virt::currentProcessId(),
                                           darozo::virt::programPath(), board->settings().statePath.string(),
                                           unsaved->reason});
        }
    }
};
WriteOutAtExit writeOutAtExit;

virt::BusTrace* processTrace() noexcept
{
    // 0 when no board answers anywhere: no base selects a board there.
    static virt::BusTrace* const trace = virt::openTraceFromEnvironment(
        virt::TraceBoard::virtualBoard, [] { return darozo::virt::settingsFromEnvironment().base.value_or(0); });
    return trace;
}

void traceAccess(Access direction, Width width, std::uint16_t port, std::uint16_t value) noexcept
{
    if (virt::BusTrace* trace = processTrace())
        trace->access(direction, width, port, value);
}

} // namespace

std::uint8_t VirtualPorts::inByte(std::uint16_t port) noexcept
{
    const auto value = static_cast<std::uint8_t>(processBoard().read(port, Width::byte));
    traceAccess(Access::in, Width::byte, port, value);
    return value;
}

std::uint16_t VirtualPorts::inWord(std::uint16_t port) noexcept
{
    const std::uint16_t value = processBoard().read(port, Width::word);
    traceAccess(Access::in, Width::word, port, value);
    return value;
}

void VirtualPorts::outByte(std::uint16_t port, std::uint8_t value) noexcept
{
    processBoard().write(port, Width::byte, value);
    traceAccess(Access::out, Width::byte, port, value);
}

void VirtualPorts::outWord(std::uint16_t port, std::uint16_t value) noexcept
{
    processBoard().write(port, Width::word, value);
    traceAccess(Access::out, Width::word, port, value);
}

void VirtualPorts::noteCall(const CallNote& note) noexcept
{
    if (virt::BusTrace* trace = processTrace())
        trace->beginCall(note);
    else
        untraced.store(true, std::memory_order_relaxed);
}

void VirtualPorts::noteCallEnd() noexcept
{
    if (virt::BusTrace* trace = processTrace())
        trace->endCall();
}

} // namespace darozo::ports
