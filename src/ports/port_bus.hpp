#pragma once

#include <concepts>
#include <cstdint>

namespace darozo::ports {

// What the library needs of an I/O bus: one byte or word access a call, on a
// 16-bit port number. The board algorithm is written against this alone.
//
// The backends, one header each in this folder; the build compiles the
// library's sources once per backend (port_backend.hpp picks it):
//
// | backend       | header              | each access is                           | built into                   |
// |---------------|---------------------|------------------------------------------|------------------------------|
// | hardware      | hardware_ports.hpp  | one IN or OUT instruction                | the library                  |
// | virtual       | virtual_ports.hpp   | a call into the virtual board (virtual/) | the virtual-board library    |
// | memory        | memory_ports.hpp    | one load or store of a memory cell       | benchmarks and fuzzing       |
// | traced        | traced_ports.hpp    | IN or OUT, then its bus trace record     | the traced library (traced/) |
// | traced_memory | traced_ports.hpp    | a load or store, then its record         | the trace's benchmarks       |
//
// The board needs the word accesses alone (WordBus); the raw port exports
// need the byte accesses as well (PortBus).
template <typename Bus>
concept WordBus = requires(Bus& bus, std::uint16_t port, std::uint16_t word) {
    { bus.inWord(port) } -> std::same_as<std::uint16_t>;
    { bus.outWord(port, word) } -> std::same_as<void>;
};

template <typename Bus>
concept PortBus = WordBus<Bus> && requires(Bus& bus, std::uint16_t port, std::uint8_t byte) {
    { bus.inByte(port) } -> std::same_as<std::uint8_t>;
    { bus.outByte(port, byte) } -> std::same_as<void>;
};

} // namespace darozo::ports
