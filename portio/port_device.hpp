#pragma once

#include <cstdint>

namespace darozo::portio {

enum class Width : std::uint8_t { byte = 8, word = 16 };
enum class Access : std::uint8_t { in, out };

constexpr std::uint16_t allOnes(Width width) noexcept
{
    return width == Width::byte ? 0xFF : 0xFFFF;
}

// Something that answers a window of ports. Offsets count from the first
// port of the window it was attached at.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual std::uint16_t read(std::uint16_t offset, Width width) = 0;
    virtual void write(std::uint16_t offset, Width width, std::uint16_t value) = 0;
};

} // namespace darozo::portio
