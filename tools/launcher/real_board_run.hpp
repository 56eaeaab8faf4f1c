#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/board_region.hpp"
#include "launcher/host_platform.hpp"

namespace darozo::tool {

// `darozo run` without --virtual: a host program on the real board.
struct RealBoardRun {
    std::uint16_t base;
    std::vector<PortRange> extraPorts;
    std::string user; // empty: the user who invoked the tool
    std::vector<std::string> command;
    // --trace: the host runs on the traced library, which records to the
    // file the environment names.
    bool traced = false;
};

// "FIRST-LAST" or a single port, as --ports takes them.
PortRange parsePortRange(const std::string& text);
// What the host's preload reads (see port_grant.hpp).
std::string formatPortGrant(const std::vector<PortRange>& ranges);

// Starts the host program as the user, with exactly the board's registers
// and the extra ports and no capability, and waits for it and for what it
// left running (runAndOutlive); the tool waits as the user, with no port
// and no capability. Returns how the host ended.
HostEnd runOnRealBoard(const RealBoardRun& run);

// `darozo run --virtual --user NAME`, for root alone (refused for anyone
// else, as on the real board): the tool becomes that user, with the user's
// groups and environment, before the host starts. A host that root runs on
// the virtual board is still root's otherwise, uid 0 without capabilities:
// it owns root's files and may ask root's own services to run programs.
void becomeVirtualHostUser(const std::string& name);

} // namespace darozo::tool
