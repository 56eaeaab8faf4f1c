// Test-only: lets a host-language test (Python through ctypes) run the real
// shipped library on the virtual board. Loaded into the test process, it
// installs the fault trap with a board model at a chosen base and scripted
// ports everywhere else. Never installed or shipped.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "board_model.hpp"
#include "fault_trap.hpp"
#include "port_map.hpp"
#include "scripted_ports.hpp"

namespace {

using namespace darozo::portio;
using darozo::model::BoardModel;
using darozo::testbench::ScriptedPorts;

struct VirtualBus {
    explicit VirtualBus(std::uint16_t base) : boardBase(base)
    {
        const std::uint32_t boardEnd = std::uint32_t{base} + BoardModel::registerPorts;
        if (base > 0)
            map.attach(below, 0, base);
        map.attach(board, base, BoardModel::registerPorts);
        if (boardEnd < 0x10000)
            map.attach(above, static_cast<std::uint16_t>(boardEnd), 0x10000 - boardEnd);
        trap.emplace(map);
    }

    ScriptedPorts& scriptedAt(std::uint16_t& port)
    {
        if (port < boardBase)
            return below;
        port = static_cast<std::uint16_t>(port - boardBase - BoardModel::registerPorts);
        return above;
    }

    std::uint16_t boardBase;
    PortMap map;
    BoardModel board;
    ScriptedPorts below;
    ScriptedPorts above;
    std::optional<FaultTrap> trap;
};

std::unique_ptr<VirtualBus> bus;

} // namespace

extern "C" {

struct darozo32_test_access {
    std::uint8_t is_out;
    std::uint8_t width_bits;
    std::uint16_t port;
    std::uint16_t value;
};

// Returns 0 once the trap is in place, -1 if one already is or it failed.
__attribute__((visibility("default"))) int darozo32_test_trap_start(std::uint16_t board_base)
{
    if (bus)
        return -1;
    if (std::uint32_t{board_base} + BoardModel::registerPorts > 0x10000)
        return -1;
    try {
        bus = std::make_unique<VirtualBus>(board_base);
        return 0;
    } catch (...) {
        return -1;
    }
}

__attribute__((visibility("default"))) void darozo32_test_trap_stop()
{
    bus.reset();
}

// Queues a value for the next read of a scripted (non-board) port.
__attribute__((visibility("default"))) int darozo32_test_trap_queue_read(std::uint16_t port, std::uint16_t value)
{
    if (!bus || (port >= bus->boardBase && port < bus->boardBase + BoardModel::registerPorts))
        return -1;
    ScriptedPorts& ports = bus->scriptedAt(port);
    ports.queue(port, value);
    return 0;
}

// Moves up to capacity traced accesses into out, oldest first, and returns
// how many there were in all (the rest are dropped).
__attribute__((visibility("default"))) std::size_t darozo32_test_trap_take_trace(darozo32_test_access* out,
                                                                                 std::size_t capacity)
{
    if (!bus)
        return 0;
    const auto trace = bus->map.takeTrace();
    for (std::size_t i = 0; i < trace.size() && i < capacity; ++i) {
        out[i] = {static_cast<std::uint8_t>(trace[i].access == Access::out),
                  static_cast<std::uint8_t>(trace[i].width), trace[i].port, trace[i].value};
    }
    return trace.size();
}

__attribute__((visibility("default"))) std::uint32_t darozo32_test_trap_cell(std::uint16_t word_address)
{
    return bus ? bus->board.cell(word_address) : 0;
}

__attribute__((visibility("default"))) void darozo32_test_trap_set_cell(std::uint16_t word_address, std::uint32_t value)
{
    if (bus)
        bus->board.setCell(word_address, value);
}

} // extern "C"
