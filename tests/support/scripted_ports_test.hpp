#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "board_model.hpp"
#include "fault_trap.hpp"
#include "port_map.hpp"
#include "scripted_ports.hpp"

// The whole I/O space answered by scripted ports, with the fault trap routing
// the library's real IN/OUT instructions to it.
class ScriptedPortsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        map.attach(ports, 0, 0x10000);
        trap.emplace(map);
    }

    void TearDown() override { trap.reset(); }

    std::vector<darozo::portio::PortAccess> trace() { return map.takeTrace(); }

    darozo::portio::PortMap map;
    darozo::testbench::ScriptedPorts ports;
    std::optional<darozo::portio::FaultTrap> trap;
};
