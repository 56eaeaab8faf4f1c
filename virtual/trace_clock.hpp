#pragma once

#include <chrono>
#include <cstdint>
#include <x86intrin.h>

namespace darozo::virt {

// Nanoseconds since the trace began, for a record per port access. The
// system clock costs more than the rest of a record on some machines, so
// each reading is the processor's time-stamp counter, scaled by the system
// clock: measured over a short spin at the start, then again over the whole
// trace whenever the counter has run on for a while since the last
// measurement, so that any error stays within such a stretch. Readings never
// go back, even where a thread moves to a processor whose counter lags.
class TraceClock {
public:
    void start() noexcept
    {
        startTime_ = Steady::now();
        startTicks_ = __rdtsc();
        while (Steady::now() - startTime_ < calibration) {
        }
        measure();
        // The trace begins once the clock is ready.
        origin_ = anchorNs_;
        last_ = 0;
    }

    std::uint64_t now() noexcept
    {
        const std::uint64_t ticks = __rdtsc();
        if (ticks - anchorTicks_ > remeasureTicks_)
            measure();
        const auto sinceAnchor = static_cast<double>(static_cast<std::int64_t>(ticks - anchorTicks_));
        const auto reading = static_cast<std::int64_t>(anchorNs_ - origin_ + sinceAnchor * nsPerTick_);
        if (reading > static_cast<std::int64_t>(last_))
            last_ = static_cast<std::uint64_t>(reading);
        return last_;
    }

private:
    using Steady = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds calibration{200};
    static constexpr double remeasureNs = 10e6;

    void measure() noexcept
    {
        const auto time = Steady::now();
        anchorTicks_ = __rdtsc();
        anchorNs_ = std::chrono::duration<double, std::nano>(time - startTime_).count();
        const auto ticks = static_cast<double>(anchorTicks_ - startTicks_);
        nsPerTick_ = ticks > 0 ? anchorNs_ / ticks : 1.0;
        remeasureTicks_ = static_cast<std::uint64_t>(remeasureNs / nsPerTick_);
    }

    Steady::time_point startTime_{};
    std::uint64_t startTicks_ = 0;
    std::uint64_t anchorTicks_ = 0;
    double anchorNs_ = 0;
    double origin_ = 0;
    double nsPerTick_ = 1.0;
    std::uint64_t remeasureTicks_ = 0;
    std::uint64_t last_ = 0;
};

} // namespace darozo::virt
