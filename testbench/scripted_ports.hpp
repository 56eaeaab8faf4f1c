#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>

#include "port_map.hpp"

namespace darozo::testbench {

// Ports that answer reads from per-port queues, then from a per-port default,
// then with a fallback value. Writes are only traced by the map.
class ScriptedPorts : public portio::PortDevice {
public:
    explicit ScriptedPorts(std::uint16_t fallback = 0xFFFF) : fallback_(fallback) {}

    void queue(std::uint16_t offset, std::initializer_list<std::uint16_t> values);
    void queue(std::uint16_t offset, std::uint16_t value);
    void setDefault(std::uint16_t offset, std::uint16_t value);
    std::size_t pending(std::uint16_t offset) const;

    std::uint16_t read(std::uint16_t offset, portio::Width width) override;
    void write(std::uint16_t, portio::Width, std::uint16_t) override {}

private:
    std::uint16_t fallback_;
    std::map<std::uint16_t, std::deque<std::uint16_t>> queues_;
    std::map<std::uint16_t, std::uint16_t> defaults_;
};

} // namespace darozo::testbench
