#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "board_region.hpp"

namespace darozo::tool {

// What the tool needs of the system it runs on; one source file per
// platform provides it.

// Asks the system for the right to use exactly these ports; a refusal
// throws Exit::noAccess with the advice below.
void obtainPortRights(const PortRange& ports);
// How a user gets the right to do port I/O here.
std::string noPermissionAdvice();

void useBinaryMode(std::FILE* stream);

// Replaces this process with `command`, run against the virtual board at
// `base` whose memory lives in `statePath`. Returns only by throwing.
[[noreturn]] void runOnVirtualBoard(std::uint16_t base, const std::filesystem::path& statePath,
                                    const std::vector<std::string>& command);

} // namespace darozo::tool
