#include "port_rights.hpp"

namespace darozo::common {

// A Windows process holds no port rights of its own to give up: a driver
// grants them, and only a driver takes them back.
bool giveUpPortRights() noexcept
{
    return true;
}

} // namespace darozo::common
