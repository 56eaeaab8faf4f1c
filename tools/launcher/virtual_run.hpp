#pragma once

#include <string>
#include <vector>

#include "launcher/host_platform.hpp"
#include "lost_words.hpp"

namespace darozo::tool {

// `darozo run --virtual` once the host program has ended.

// A line (without the tool's "darozo: ", in the name of `command`) for
// each report of a loss on the virtual board: words that a process of the
// host wrote and lost, a bus trace it did not record whole; and one for the
// reports left out; the host's text in them quoted. Reports of a command
// other than run are the tool's own process's.
std::vector<std::string> lossMessages(const HostEnd& end, const std::string& command = "run");

// Adds to the host's reports the traces that `cut` found cut in the trace
// file, of processes that did not report it themselves.
void addTracesCut(HostEnd& end, const std::vector<virt::LostTrace>& cut);

// The tool's exit status after a host that exited: the host's own, but
// Exit::noAccess where the host succeeded and something was lost.
int statusAfterHost(const HostEnd& end);

} // namespace darozo::tool
