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

// The library keeps its reports in this process's environment
// (virt::sendLossReport); its last ones come as it is unloaded.
void listenToOwnLosses()
{
    setEnvironment(virt::lossReportVariable, virt::ownProcessChannel);
}

HostEnd ownLosses()
{
    HostEnd end;
    std::string held(virt::mostHeldReports * (2 * virt::longestLossReport + 1) + 1, '\0');
    const DWORD got = GetEnvironmentVariableA(virt::ownLossesVariable, held.data(), static_cast<DWORD>(held.size()));
    held.resize(got < held.size() ? got : 0);
    end.lossReports = virt::heldReports(held);
    return end;
}

} // namespace darozo::tool
