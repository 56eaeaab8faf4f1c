#include "scripted_ports.hpp"

namespace darozo::testbench {

void ScriptedPorts::queue(std::uint16_t offset, std::initializer_list<std::uint16_t> values)
{
    auto& pendingValues = queues_[offset];
    pendingValues.insert(pendingValues.end(), values);
}

void ScriptedPorts::queue(std::uint16_t offset, std::uint16_t value)
{
    queues_[offset].push_back(value);
}

void ScriptedPorts::setDefault(std::uint16_t offset, std::uint16_t value)
{
    defaults_[offset] = value;
}

std::size_t ScriptedPorts::pending(std::uint16_t offset) const
{
    const auto found = queues_.find(offset);
    return found == queues_.end() ? 0 : found->second.size();
}

std::uint16_t ScriptedPorts::read(std::uint16_t offset, portio::Width)
{
    if (auto found = queues_.find(offset); found != queues_.end() && !found->second.empty()) {
        const std::uint16_t value = found->second.front();
        found->second.pop_front();
        return value;
    }
    if (const auto found = defaults_.find(offset); found != defaults_.end())
        return found->second;
    return fallback_;
}

} // namespace darozo::testbench
