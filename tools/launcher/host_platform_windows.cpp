#include <cstdlib>
#include <windows.h>

#include "exit_status.hpp"
#include "launcher/host_platform.hpp"
#include "port_rights.hpp"
#include "base/system.hpp"
#include "base/tool_error.hpp"
#include "lost_words.hpp"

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

std::optional<WineSession> runningWineSession(const std::filesystem::path&)
{
    return std::nullopt;
}

} // namespace darozo::tool
