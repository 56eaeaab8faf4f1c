// The floors compiled over the real IN and OUT instructions. Never run (the
// process has no I/O permission); bench/run disassembles them to compare the
// shipped library's loops with theirs, instruction by instruction.
#include "ports/hardware_ports.hpp"
#include "transfer_cases.hpp"

namespace darozo::bench {

using ports::HardwarePorts;

template void MemoryRead16Bit::floorCall<HardwarePorts>(HardwarePorts&, std::uint16_t, std::int32_t*, std::int16_t);
template void MemoryRead24Bit::floorCall<HardwarePorts>(HardwarePorts&, std::uint16_t, std::int32_t*, std::int16_t);
template void MemoryRead16_16Bit::floorCall<HardwarePorts>(HardwarePorts&, std::uint16_t, std::int16_t*,
                                                           std::int16_t);
template void MemoryRead16_24Bit::floorCall<HardwarePorts>(HardwarePorts&, std::uint16_t, std::int16_t*,
                                                           std::int16_t);
template void MemoryWrite16Bit::floorCall<HardwarePorts>(HardwarePorts&, std::uint16_t, const std::int32_t*,
                                                         std::int16_t);
template void MemoryWrite24Bit::floorCall<HardwarePorts>(HardwarePorts&, std::uint16_t, const std::int32_t*,
                                                         std::int16_t);
template void MemoryWrite16_16Bit::floorCall<HardwarePorts>(HardwarePorts&, std::uint16_t, const std::int16_t*,
                                                            std::int16_t);
template void MemoryWrite16_24Bit::floorCall<HardwarePorts>(HardwarePorts&, std::uint16_t, const std::int16_t*,
                                                            std::int16_t);

} // namespace darozo::bench
