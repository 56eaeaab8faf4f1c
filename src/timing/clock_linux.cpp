#include <time.h>

#include "clock.hpp"

namespace darozo::timing {

namespace {
constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
}

bool readCounter(std::int64_t& ticks) noexcept
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    ticks = static_cast<std::int64_t>(now.tv_sec) * nanosecondsPerSecond + now.tv_nsec;
    return true;
}

bool readFrequency(std::int64_t& ticksPerSecond) noexcept
{
    ticksPerSecond = nanosecondsPerSecond;
    return true;
}

} // namespace darozo::timing
