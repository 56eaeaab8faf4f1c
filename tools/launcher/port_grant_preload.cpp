// Preloaded into a host program by `darozo run` on a real board. The tool
// has granted the process its ports and dropped every capability, so the
// kernel would refuse the host's own ioperm call to turn ports on, even for
// ports it holds. This answers such a call as a privileged kernel would for
// the ports granted (success) and as the kernel does for any other (EPERM).
// Turning ports off goes to the kernel, and those ports stay off.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

#include "launcher/port_grant.hpp"

namespace {

constexpr std::uint32_t portCount = 0x10000;
unsigned char held[portCount / 8];

bool holds(std::uint32_t port)
{
    return (held[port / 8] >> (port % 8) & 1) != 0;
}

void mark(std::uint32_t first, std::uint32_t last, bool on)
{
    for (std::uint32_t port = first; port <= last; ++port) {
        const auto bit = static_cast<unsigned char>(1u << (port % 8));
        held[port / 8] = static_cast<unsigned char>(on ? held[port / 8] | bit : held[port / 8] & ~bit);
    }
}

[[gnu::constructor]] void readGrant()
{
    // A damaged grant is no grant: the host's calls get what the kernel
    // would say.
    if (!darozo::tool::readPortGrant(std::getenv(darozo::tool::portGrantVariable),
                                     [](std::uint16_t first, std::uint16_t last) { mark(first, last, true); }))
        mark(0, portCount - 1, false);
}

} // namespace

extern "C" [[gnu::visibility("default")]] int ioperm(unsigned long from, unsigned long num, int turnOn)
{
    if (num == 0 || from >= portCount || num > portCount - from) {
        errno = EINVAL;
        return -1;
    }
    const auto first = static_cast<std::uint32_t>(from);
    const auto last = static_cast<std::uint32_t>(from + num - 1);
    if (turnOn == 0) {
        const long result = ::syscall(SYS_ioperm, from, num, 0);
        if (result == 0)
            mark(first, last, false);
        return static_cast<int>(result);
    }
    for (std::uint32_t port = first; port <= last; ++port) {
        if (!holds(port)) {
            errno = EPERM;
            return -1;
        }
    }
    return 0;
}
