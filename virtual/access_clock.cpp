#include "access_clock.hpp"

#if defined(DAROZO32_HAS_TIME_STAMP_COUNTER)
#include <cpuid.h>
#endif

namespace darozo::virt {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::int64_t firstSpan = 2'000'000; // ns
constexpr std::uint64_t spanGrowth = 8;
// A sample whose steady reading took longer than this (the thread was
// preempted between its counter readings) says too little; it is taken
// again at the next reading. About 10 us at 1 GHz, 2 us at 5 GHz.
constexpr std::uint64_t widestSample = 10'000;
// Rates that no counter has: a measurement giving one is not believed.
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

AccessClock::AccessClock() noexcept : source_(counterIsInvariant() ? Source::counter : Source::steady) {}

AccessClock::AccessClock(const std::chrono::nanoseconds& reading) noexcept
    : source_(Source::injected), injected_(&reading)
{
}

std::chrono::nanoseconds AccessClock::slowNow() const noexcept
{
    if (source_ == Source::injected)
        return *injected_;
    return std::chrono::nanoseconds(steadyNow());
}

// Until the first rate is known the steady reading is the answer; after
// that the counter's, so that a new rate never moves a reading.
std::chrono::nanoseconds AccessClock::calibrate() noexcept
{
    const std::uint64_t before = counter();
    const std::int64_t steady = steadyNow();
    const std::uint64_t after = counter();
    const bool calibrated = nextCalibration_ != 0;
    const std::uint64_t ticks = before + (after - before) / 2;
    const auto counterReading = [&] {
        return base_ + static_cast<std::int64_t>(static_cast<double>(static_cast<std::int64_t>(ticks - baseTicks_)) *
                                                 nanosecondsPerTick_);
    };
    if (after < before || after - before > widestSample)
        return std::chrono::nanoseconds(calibrated ? counterReading() : steady);
    if (!haveOrigin_) {
        originTicks_ = ticks;
        originSteady_ = steady;
        haveOrigin_ = true;
        return std::chrono::nanoseconds(steady);
    }
    const std::int64_t span = steady - originSteady_;
    if (!calibrated && span < firstSpan)
        return std::chrono::nanoseconds(steady);
    const double ticksPerNanosecond = static_cast<double>(ticks - originTicks_) / static_cast<double>(span);
    if (ticks <= originTicks_ || ticksPerNanosecond < fewestTicksPerNanosecond ||
        ticksPerNanosecond > mostTicksPerNanosecond) {
        // Not a counter to measure time by, after all.
        source_ = Source::steady;
        return std::chrono::nanoseconds(calibrated ? counterReading() : steady);
    }
    const std::int64_t reading = calibrated ? counterReading() : steady;
    base_ = reading;
    baseTicks_ = ticks;
    nanosecondsPerTick_ = 1.0 / ticksPerNanosecond;
    nextCalibration_ = originTicks_ + (ticks - originTicks_) * spanGrowth;
    return std::chrono::nanoseconds(reading);
}

} // namespace darozo::virt
