#include "port_rights.hpp"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace darozo::common {

// Raw calls: a preload that answers the host's own iopl and ioperm must not
// meet itself here. A kernel without the calls has nothing to give up.
bool giveUpPortRights() noexcept
{
    return (::syscall(SYS_iopl, 0) == 0 || errno == ENOSYS) &&
           (::syscall(SYS_ioperm, 0ul, 0x10000ul, 0) == 0 || errno == ENOSYS);
}

} // namespace darozo::common
