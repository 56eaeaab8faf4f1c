#pragma once

#include "port_map.hpp"

namespace darozo::portio {

// While a FaultTrap lives, every IN or OUT that faults for want of I/O
// permission anywhere in the process (the library included) is served from
// the map and execution resumes after the instruction. Every other fault goes
// on to the handler that was there before, so real crashes still crash. A
// process that holds I/O permission never faults, so the trap never runs.
// One trap at a time.
class FaultTrap {
public:
    explicit FaultTrap(PortMap& map);
    ~FaultTrap();
    FaultTrap(const FaultTrap&) = delete;
    FaultTrap& operator=(const FaultTrap&) = delete;
};

} // namespace darozo::portio
