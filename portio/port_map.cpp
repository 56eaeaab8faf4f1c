#include "port_map.hpp"

#include <algorithm>
#include <iomanip>
#include <stdexcept>
#include <utility>

namespace darozo::portio {

std::ostream& operator<<(std::ostream& out, const PortAccess& entry)
{
    const auto flags = out.flags();
    out << (entry.access == Access::in ? "in" : "out") << (entry.width == Width::byte ? "b" : "w") << " 0x"
        << std::hex << std::setw(4) << std::setfill('0') << entry.port << " 0x"
        << std::setw(entry.width == Width::byte ? 2 : 4) << entry.value;
    out.flags(flags);
    return out;
}

void PortMap::attach(PortDevice& device, std::uint16_t firstPort, std::uint32_t portCount)
{
    const std::lock_guard lock(mutex_);
    const std::uint32_t end = std::uint32_t{firstPort} + portCount;
    if (portCount == 0 || end > 0x10000)
        throw std::invalid_argument("port window outside the I/O space");
    for (const auto& window : windows_) {
        if (firstPort < window.firstPort + window.portCount && window.firstPort < end)
            throw std::invalid_argument("port window overlaps an attached device");
    }
    windows_.push_back({&device, firstPort, portCount});
}

void PortMap::detach(const PortDevice& device)
{
    const std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const Window& window) { return window.device == &device; });
}

const PortMap::Window* PortMap::find(std::uint16_t port) const
{
    for (const auto& window : windows_) {
        if (port >= window.firstPort && port < window.firstPort + window.portCount)
            return &window;
    }
    return nullptr;
}

void PortMap::record(Access access, Width width, std::uint16_t port, std::uint16_t value)
{
    if (tracing_)
        trace_.push_back({access, width, port, value});
}

std::uint16_t PortMap::read(std::uint16_t port, Width width)
{
    const std::lock_guard lock(mutex_);
    const Window* window = find(port);
    std::uint16_t value = allOnes(width);
    if (window != nullptr)
        value = window->device->read(static_cast<std::uint16_t>(port - window->firstPort), width) & allOnes(width);
    record(Access::in, width, port, value);
    return value;
}

void PortMap::write(std::uint16_t port, Width width, std::uint16_t value)
{
    const std::lock_guard lock(mutex_);
    value &= allOnes(width);
    record(Access::out, width, port, value);
    if (const Window* window = find(port))
        window->device->write(static_cast<std::uint16_t>(port - window->firstPort), width, value);
}

std::vector<PortAccess> PortMap::trace() const
{
    const std::lock_guard lock(mutex_);
    return trace_;
}

std::vector<PortAccess> PortMap::takeTrace()
{
    const std::lock_guard lock(mutex_);
    return std::exchange(trace_, {});
}

void PortMap::setTracing(bool enabled)
{
    const std::lock_guard lock(mutex_);
    tracing_ = enabled;
}

} // namespace darozo::portio
