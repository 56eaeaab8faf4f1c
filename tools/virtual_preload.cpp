// Preloaded into a host program by `darozo run --virtual`: the virtual board
// answers the program's port I/O at DAROZO32_VIRTUAL_BASE, its memory taken
// from the state file (DAROZO32_VIRTUAL_STATE) when the program starts and
// written back when it exits.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unistd.h>

#include "board_region.hpp"
#include "board_state_file.hpp"
#include "fault_trap.hpp"
#include "numbers.hpp"
#include "virtual_board.hpp"

namespace darozo::tool {
namespace {

void complain(const std::string& message)
{
    std::fprintf(stderr, "darozo32 virtual board: %s\n", message.c_str());
}

class HostVirtualBoard {
public:
    HostVirtualBoard()
    {
        const char* baseText = std::getenv("DAROZO32_VIRTUAL_BASE");
        const auto base = baseText == nullptr ? std::nullopt : parseNumber(baseText);
        if (!base || *base < lowestBase || *base > highestBase) {
            complain("DAROZO32_VIRTUAL_BASE must name a base port from 0x0101 to 0x7FFF; no virtual board");
            return;
        }
        try {
            const auto path = virt::defaultStatePath();
            auto board = std::make_unique<VirtualBoard>(static_cast<std::uint16_t>(*base), path);
            {
                const virt::StateLock lock(path);
                board->load();
            }
            trap_.emplace(board->ports());
            board_ = std::move(board);
            owner_ = ::getpid();
        } catch (const std::exception& error) {
            complain(error.what());
            std::_Exit(3);
        }
    }

    ~HostVirtualBoard()
    {
        // A forked child shares the image but not the board; only the
        // process that loaded it writes it back.
        if (!board_ || ::getpid() != owner_)
            return;
        trap_.reset();
        try {
            const virt::StateLock lock(board_->statePath());
            board_->saveIfChanged();
        } catch (const std::exception& error) {
            complain(error.what());
        }
    }

    HostVirtualBoard(const HostVirtualBoard&) = delete;
    HostVirtualBoard& operator=(const HostVirtualBoard&) = delete;

private:
    std::unique_ptr<VirtualBoard> board_;
    std::optional<virt::FaultTrap> trap_;
    pid_t owner_ = 0;
};

const HostVirtualBoard hostBoard;

} // namespace
} // namespace darozo::tool
