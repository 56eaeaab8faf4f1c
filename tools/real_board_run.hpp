#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board_region.hpp"

namespace darozo::tool {

// `darozo run` without --virtual: a host program on the real board.
struct RealBoardRun {
    std::uint16_t base;
    std::vector<PortRange> extraPorts;
    std::string user; // empty: the user who invoked the tool
    std::vector<std::string> command;
};

// "FIRST-LAST" or a single port, as --ports takes them.
PortRange parsePortRange(const std::string& text);
// What the host's preload reads (see port_grant.hpp).
std::string formatPortGrant(const std::vector<PortRange>& ranges);

// Grants the process exactly the board's registers and the extra ports,
// becomes the user, clears every capability and replaces itself with the
// host program. Returns only by throwing.
[[noreturn]] void runOnRealBoard(const RealBoardRun& run);

} // namespace darozo::tool
