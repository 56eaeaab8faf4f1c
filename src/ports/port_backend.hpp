#pragma once

// The bus the exports drive, chosen by the build (DAROZO32_PORT_BACKEND_*).
#include "port_bus.hpp"

#if defined(DAROZO32_PORT_BACKEND_HARDWARE)
#include "hardware_ports.hpp"
namespace darozo::ports {
using PortBackend = HardwarePorts;
}
#elif defined(DAROZO32_PORT_BACKEND_VIRTUAL)
#include "virtual_ports.hpp"
namespace darozo::ports {
using PortBackend = VirtualPorts;
}
#elif defined(DAROZO32_PORT_BACKEND_MEMORY)
#include "memory_ports.hpp"
namespace darozo::ports {
using PortBackend = MemoryPorts;
}
#elif defined(DAROZO32_PORT_BACKEND_TRACED)
#include "hardware_ports.hpp"
#include "traced_ports.hpp"
namespace darozo::ports {
using PortBackend = TracedPorts<HardwarePorts>;
}
#elif defined(DAROZO32_PORT_BACKEND_TRACED_MEMORY)
// The traced path over memory cells, where its cost is timed (bench/).
#include "memory_ports.hpp"
#include "traced_ports.hpp"
namespace darozo::ports {
using PortBackend = TracedPorts<MemoryPorts>;
}
#else
#error "no port backend chosen: define DAROZO32_PORT_BACKEND_HARDWARE, _VIRTUAL, _MEMORY, _TRACED or _TRACED_MEMORY (see port_bus.hpp)"
#endif

static_assert(darozo::ports::PortBus<darozo::ports::PortBackend>);
