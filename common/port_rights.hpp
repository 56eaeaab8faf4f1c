#pragma once

namespace darozo::common {

// Gives up whatever right to do port I/O this process holds, its own or
// inherited, so that a port instruction can only fault from here on. False
// if the system refused (errno says why); lowering is always allowed where
// the calls exist.
bool giveUpPortRights() noexcept;

} // namespace darozo::common
