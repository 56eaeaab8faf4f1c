/*
 * Turns a port access the process has no right to into an error message instead of a crash: the
 * constructor asks for the ports and sets the trap, the recorder keeps the first port that
 * faulted, and check() throws if there was one.
 */
#include "launcher/hardware_access.hpp"

#include "launcher/host_platform.hpp"
#include "base/arguments.hpp"
#include "launcher/privileges.hpp"
#include "base/tool_error.hpp"

namespace darozo::tool {

std::uint16_t HardwareAccess::FaultRecorder::read(std::uint16_t port, portio::Width width)
{
    if (!firstPort)
        firstPort = port;
    return portio::allOnes(width);
}

void HardwareAccess::FaultRecorder::write(std::uint16_t port, portio::Width, std::uint16_t)
{
    if (!firstPort)
        firstPort = port;
}

HardwareAccess::HardwareAccess(PortRange ports) : ports_(ports), refusal_(obtainPortRights(ports))
{
    giveUpRightToPorts();
    map_.setTracing(false);
    map_.attach(recorder_, 0, 0x10000);
    // Set last, so that the recorder already covers every port when faults start to be caught.
    watch_.emplace(map_);
}

void HardwareAccess::check() const
{
    if (!recorder_.firstPort)
        return;
    const std::string port = hex(*recorder_.firstPort, 4);
    if (refusal_)
        throw noAccess("no permission for " + describe(ports_) + " (" + refusal_->reason + "; the access to port " +
                       port + " faulted): " + refusal_->advice);
    throw noAccess("no I/O permission for port " + port + ": " + noPermissionAdvice());
}

} // namespace darozo::tool
