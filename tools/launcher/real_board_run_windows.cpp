/*
 * Refuses every run on the real board with an error, and makes the change of user do nothing.
 */
#include "launcher/real_board_run.hpp"
#include "base/tool_error.hpp"

namespace darozo::tool {

HostEnd runOnRealBoard(const RealBoardRun&)
{
    throw badInput("run: needs --virtual on Windows; on a real board, a kernel driver must give the host program the "
                   "right to do port I/O");
}

void becomeVirtualHostUser(const std::string&) {}

} // namespace darozo::tool
