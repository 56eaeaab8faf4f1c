#pragma once

#include <cstdint>

// One thin source file per platform implements these; each reports whether
// the platform delivered a value.
namespace darozo::timing {

bool readCounter(std::int64_t& ticks) noexcept;
bool readFrequency(std::int64_t& ticksPerSecond) noexcept;

} // namespace darozo::timing
