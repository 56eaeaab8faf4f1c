#pragma once

// The port backend of the benchmarks' alternate build of the library: the
// exports' own sources, compiled against memory cells instead of IN and OUT.
#include "memory_ports.hpp"

namespace darozo::ports {

using PortBackend = darozo::bench::MemoryPorts;

} // namespace darozo::ports
