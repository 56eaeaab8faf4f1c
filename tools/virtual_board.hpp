#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "board_model.hpp"
#include "board_state_file.hpp"
#include "port_map.hpp"

namespace darozo::tool {

// The test bench's board model at a base port, its memory kept in a state
// file between processes. The caller holds a StateLock on the file around
// load() and saveIfChanged(), and installs a FaultTrap on ports() while the
// board is in use. Every other port is silent: it reads all ones and
// swallows writes, as an empty slot on the bus does.
class VirtualBoard {
public:
    VirtualBoard(std::uint16_t base, std::filesystem::path statePath);

    // A damaged state file is refused with Exit::noAccess: the virtual
    // board cannot come up, and a blank one would hide what was lost.
    void load();
    // Writes the state back, atomically, only when the memory changed.
    bool saveIfChanged();

    virt::PortMap& ports() { return map_; }
    const virt::BoardModel& board() const { return board_; }
    const std::filesystem::path& statePath() const { return file_.path(); }

private:
    virt::PortMap map_;
    virt::BoardModel board_;
    virt::BoardStateFile file_;
    std::array<std::uint32_t, virt::BoardModel::memoryWords> loaded_{};
};

} // namespace darozo::tool
