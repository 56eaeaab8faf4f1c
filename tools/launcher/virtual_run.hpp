#pragma once

#include <string>
#include <vector>

#include "launcher/host_platform.hpp"

namespace darozo::tool {

// `darozo run --virtual` once the host program has ended.

// A line (without the tool's "darozo: ", in the name of `command`) for
// each report of words that a process of the host wrote to the virtual
// board and lost, and one for the reports left out; the host's text in them
// quoted.
std::vector<std::string> lossMessages(const HostEnd& end, const std::string& command = "run");

// The tool's exit status after a host that exited: the host's own, but
// Exit::noAccess where the host succeeded and words were lost.
int statusAfterHost(const HostEnd& end);

} // namespace darozo::tool
