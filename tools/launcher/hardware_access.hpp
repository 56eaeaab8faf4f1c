#pragma once

#include <cstdint>
#include <optional>

#include "base/board_region.hpp"
#include "fault_trap.hpp"
#include "launcher/host_platform.hpp"
#include "port_map.hpp"

namespace darozo::tool {

// Real ports for one command. Construction asks for the right to use exactly
// `ports` and watches the whole I/O space: an IN or OUT that faults, because
// the process has no I/O permission after all (always so on Windows unless a
// driver granted it; on Linux when the right was refused and not inherited),
// is recorded and skipped rather than crashing. check() reports such a fault,
// with the refusal if there was one.
class HardwareAccess {
public:
    explicit HardwareAccess(PortRange ports);
    void check() const;

private:
    class FaultRecorder : public portio::PortDevice {
    public:
        std::uint16_t read(std::uint16_t port, portio::Width width) override;
        void write(std::uint16_t port, portio::Width width, std::uint16_t value) override;
        std::optional<std::uint16_t> firstPort;
    };

    PortRange ports_;
    std::optional<PortRightsRefusal> refusal_;
    FaultRecorder recorder_;
    portio::PortMap map_;
    std::optional<portio::FaultTrap> watch_;
};

} // namespace darozo::tool
