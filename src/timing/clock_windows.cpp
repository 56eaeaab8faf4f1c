#include <windows.h>

#include "clock.hpp"

namespace darozo::timing {

bool readCounter(std::int64_t& ticks) noexcept
{
    LARGE_INTEGER value;
    if (!QueryPerformanceCounter(&value))
        return false;
    ticks = value.QuadPart;
    return true;
}

bool readFrequency(std::int64_t& ticksPerSecond) noexcept
{
    LARGE_INTEGER value;
    if (!QueryPerformanceFrequency(&value))
        return false;
    ticksPerSecond = value.QuadPart;
    return true;
}

} // namespace darozo::timing
