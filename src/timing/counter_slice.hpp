#pragma once

#include <cstdint>

namespace darozo::timing {

// Four bytes of the little-endian 64-bit value starting at byteOffset. Bytes
// outside the value read as zero, so no offset reaches beyond the sample.
constexpr std::int32_t sliceAt(std::int64_t value, std::int16_t byteOffset) noexcept
{
    const auto bits = static_cast<std::uint64_t>(value);
    std::uint32_t slice = 0;
    for (int byte = 0; byte < 4; ++byte) {
        const int source = byteOffset + byte;
        if (source >= 0 && source < 8)
            slice |= static_cast<std::uint32_t>((bits >> (8 * source)) & 0xFFu) << (8 * byte);
    }
    return static_cast<std::int32_t>(slice);
}

// Sample is a callable bool(std::int64_t&) that reports whether the platform
// delivered a value.
template <typename Sample>
std::int32_t sampleSlice(Sample&& sample, std::int16_t byteOffset) noexcept
{
    std::int64_t value = 0;
    if (!sample(value))
        return 0;
    return sliceAt(value, byteOffset);
}

} // namespace darozo::timing
