#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "board_region.hpp"

namespace darozo::tool {

// What the tool needs of the system it runs on; one source file per
// platform provides it.

// Why the system would not grant the right to some ports, and what a user
// can do about it.
struct PortRightsRefusal {
    std::string reason;
    std::string advice;
};

// Asks the system for the right to use exactly these ports. A refusal is not
// final: the process may hold the right already, from the program that
// started it, so the caller still tries the ports under its fault watch.
std::optional<PortRightsRefusal> obtainPortRights(const PortRange& ports);
// How a user gets the right to do port I/O here.
std::string noPermissionAdvice();

void useBinaryMode(std::FILE* stream);

// Replaces this process with `command`, run against the virtual board at
// `base` whose memory lives in `statePath`. Returns only by throwing.
[[noreturn]] void runOnVirtualBoard(std::uint16_t base, const std::filesystem::path& statePath,
                                    const std::vector<std::string>& command);

} // namespace darozo::tool
