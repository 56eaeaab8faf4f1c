#include "access_clock.hpp"

#include <cmath>

#if defined(DAROZO32_HAS_TIME_STAMP_COUNTER)
#include <cpuid.h>
#endif

namespace darozo::virt {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::int64_t firstSpan = 2'000'000; // ns
constexpr std::uint64_t spanGrowth = 8;
// A sample brackets its steady reading between two counter readings; where
// in the bracket the steady clock was read is unknown. A rate is taken only
// once the two brackets are at most 1/20000 of the span between them, so it
// is right to 25 parts per million (0.5 us in 20 ms) or better: after 2 ms
// where a steady reading takes 100 ns, longer where it takes more.
constexpr std::uint64_t spanPerBracket = 20'000;
// A wider sample (the thread was preempted between its counter readings)
// is taken again at the next access. About 20 us at 1 GHz, 4 us at 5 GHz.
constexpr std::uint64_t widestSample = 20'000;
// Rates that no time-stamp counter has: a measurement giving one is not
// believed.
constexpr double fewestTicksPerNanosecond = 0.05;
constexpr double mostTicksPerNanosecond = 50.0;

std::int64_t steadyNow() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

bool counterIsInvariant() noexcept
{
#if defined(DAROZO32_HAS_TIME_STAMP_COUNTER)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u)
        return false;
    if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    return (edx & (1u << 8)) != 0;
#else
    return false;
#endif
}

} // namespace

AccessClock::AccessClock(std::chrono::nanoseconds quietPeriod) noexcept
    : quietPeriod_(quietPeriod.count()), source_(counterIsInvariant() ? Source::counter : Source::steady)
{
}

AccessClock::AccessClock(std::chrono::nanoseconds quietPeriod, const std::chrono::nanoseconds& reading) noexcept
    : quietPeriod_(quietPeriod.count()), source_(Source::injected), injected_(&reading)
{
}

bool AccessClock::pausedAt(std::int64_t nanoseconds) noexcept
{
    const bool paused = !accessed_ || nanoseconds - lastNanoseconds_ >= quietPeriod_;
    accessed_ = true;
    lastNanoseconds_ = nanoseconds;
    return paused;
}

bool AccessClock::pausedByNanoseconds() noexcept
{
    return pausedAt(source_ == Source::injected ? injected_->count() : steadyNow());
}

// Until the first rate is known the steady clock times each access; after
// that the counter does, with the rate it had until now.
bool AccessClock::calibrate(std::uint64_t accessTicks) noexcept
{
    const std::uint64_t before = counter();
    const std::int64_t steady = steadyNow();
    const std::uint64_t after = counter();
    const bool calibrated = nextCalibration_ != 0;
    bool paused = false;
    if (calibrated) {
        paused = static_cast<std::int64_t>(accessTicks - last_) >= quietTicks_;
        last_ = accessTicks;
    } else {
        paused = pausedAt(steady);
    }
    if (after < before || after - before > widestSample)
        return paused;
    const std::uint64_t bracket = after - before;
    const std::uint64_t ticks = before + bracket / 2;
    // A process's first steady reading can be slow (a first call, a page
    // fault): a far narrower sample soon after makes a better start.
    if (!haveOrigin_ || (!calibrated && bracket * 2 < originBracket_)) {
        originTicks_ = ticks;
        originBracket_ = bracket;
        originNanoseconds_ = steady;
        haveOrigin_ = true;
        return paused;
    }
    const std::int64_t span = steady - originNanoseconds_;
    if ((!calibrated && span < firstSpan) || (originBracket_ + bracket) * spanPerBracket > ticks - originTicks_)
        return paused;
    const double ticksPerNanosecond =
        span > 0 ? static_cast<double>(static_cast<std::int64_t>(ticks - originTicks_)) / static_cast<double>(span) : 0;
    if (!(ticksPerNanosecond >= fewestTicksPerNanosecond && ticksPerNanosecond <= mostTicksPerNanosecond)) {
        // Not a counter to time pauses by, after all.
        source_ = Source::steady;
        accessed_ = true;
        lastNanoseconds_ = steady;
        return paused;
    }
    quietTicks_ = std::llround(static_cast<double>(quietPeriod_) * ticksPerNanosecond);
    if (!calibrated)
        last_ = ticks;
    nextCalibration_ = originTicks_ + (ticks - originTicks_) * spanGrowth;
    return paused;
}

} // namespace darozo::virt
