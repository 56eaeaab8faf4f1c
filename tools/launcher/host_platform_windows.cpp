#include <cstdlib>
#include <windows.h>

#include "exit_status.hpp"
#include "launcher/host_platform.hpp"
#include "port_rights.hpp"
#include "base/tool_error.hpp"

namespace darozo::tool {

// A Windows process cannot grant itself I/O access: either a driver has
// done so, or the first port access faults, which HardwareAccess catches.
std::optional<PortRightsRefusal> obtainPortRights(const PortRange&)
{
    return std::nullopt;
}

std::string noPermissionAdvice()
{
    return "on Windows a kernel driver must grant the process I/O access before darozo runs";
}

void dropPortRights()
{
    common::giveUpPortRights();
}

HostEnd runOnVirtualBoard(const std::filesystem::path&, const std::vector<std::string>&)
{
    throw badInput("run: host programs run against the virtual board on Linux only");
}

// The virtual board's library reports nothing here (virt::reportLostWords).
void listenToOwnLosses() {}

HostEnd ownLosses()
{
    return {};
}

} // namespace darozo::tool
