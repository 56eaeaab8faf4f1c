#include "ports/virtual_ports.hpp"

#include <atomic>

#include "board_settings.hpp"
#include "shared_board.hpp"

namespace darozo::ports {

namespace {

using darozo::virt::SharedBoard;
using darozo::virt::Width;

std::atomic<SharedBoard*> createdBoard{nullptr};

// Made on the first port access, not at load, and never destroyed: a host
// thread may still use the board while the process's statics are torn down.
SharedBoard& processBoard()
{
    static SharedBoard* const board = [] {
        auto* made = new SharedBoard(darozo::virt::settingsFromEnvironment());
        createdBoard = made;
        return made;
    }();
    return *board;
}

struct WriteOutAtExit {
    ~WriteOutAtExit()
    {
        if (SharedBoard* board = createdBoard.load())
            board->flushAtExit();
    }
};
WriteOutAtExit writeOutAtExit;

} // namespace

std::uint8_t VirtualPorts::inByte(std::uint16_t port) noexcept
{
    return static_cast<std::uint8_t>(processBoard().read(port, Width::byte));
}

std::uint16_t VirtualPorts::inWord(std::uint16_t port) noexcept
{
    return processBoard().read(port, Width::word);
}

void VirtualPorts::outByte(std::uint16_t port, std::uint8_t value) noexcept
{
    processBoard().write(port, Width::byte, value);
}

void VirtualPorts::outWord(std::uint16_t port, std::uint16_t value) noexcept
{
    processBoard().write(port, Width::word, value);
}

} // namespace darozo::ports
