#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <vector>

#include "port_device.hpp"

namespace darozo::portio {

// One port access as the processor made it: what a test compares against an
// expected conversation.
struct PortAccess {
    Access access;
    Width width;
    std::uint16_t port;
    std::uint16_t value;
    friend bool operator==(const PortAccess&, const PortAccess&) = default;
};

std::ostream& operator<<(std::ostream& out, const PortAccess& entry);

constexpr PortAccess inWord(std::uint16_t port, std::uint16_t value) { return {Access::in, Width::word, port, value}; }
constexpr PortAccess outWord(std::uint16_t port, std::uint16_t value) { return {Access::out, Width::word, port, value}; }
constexpr PortAccess inByte(std::uint16_t port, std::uint8_t value) { return {Access::in, Width::byte, port, value}; }
constexpr PortAccess outByte(std::uint16_t port, std::uint8_t value) { return {Access::out, Width::byte, port, value}; }

// The virtual I/O space. Ports that no device answers read as an absent
// device does on the bus, all ones, and swallow writes. Every access is
// traced. Calls are serialised so that several threads may share one map.
class PortMap {
public:
    void attach(PortDevice& device, std::uint16_t firstPort, std::uint32_t portCount);
    void detach(const PortDevice& device);

    std::uint16_t read(std::uint16_t port, Width width);
    void write(std::uint16_t port, Width width, std::uint16_t value);

    std::vector<PortAccess> trace() const;
    std::vector<PortAccess> takeTrace();
    void setTracing(bool enabled);

private:
    struct Window {
        PortDevice* device;
        std::uint32_t firstPort;
        std::uint32_t portCount;
    };

    const Window* find(std::uint16_t port) const;
    void record(Access access, Width width, std::uint16_t port, std::uint16_t value);

    mutable std::mutex mutex_;
    std::vector<Window> windows_;
    std::vector<PortAccess> trace_;
    bool tracing_ = true;
};

} // namespace darozo::portio
