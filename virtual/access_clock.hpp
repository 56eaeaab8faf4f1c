#pragma once

#include <chrono>
#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#include <x86intrin.h>
#define DAROZO32_HAS_TIME_STAMP_COUNTER 1
#endif

namespace darozo::virt {

// The clock the board reads on every port access, to tell a pause of the
// quiet period: monotonic, in nanoseconds, and cheap. A precise system clock
// costs about 20 to 30 ns a reading on Linux and about 80 ns under Wine
// (QueryPerformanceCounter is a system call there), more than the rest of an
// access; a coarse one steps by 1 to 17 ms, too much for a 20 ms boundary.
//
// So where the processor's time-stamp counter runs at one rate whatever the
// core's power state (an invariant counter), that counter is the clock: one
// instruction a reading, no system call. Its rate is measured against the
// steady clock, which the clock reads instead until it has seen 2 ms pass;
// the measurement is taken again each time the span since the first reading
// has grown eightfold, so its error falls from about 1 us in 20 ms to far
// less. Without such a counter the steady clock is read every time.
//
// Not thread-safe: its user holds a lock around now().
class AccessClock {
public:
    // The processor's counter where it is invariant, else the steady clock.
    AccessClock() noexcept;

    // Reads whatever `reading` holds at the time: for tests that drive a
    // pause to either side of a boundary.
    explicit AccessClock(const std::chrono::nanoseconds& reading) noexcept;

    std::chrono::nanoseconds now() noexcept
    {
        if (source_ == Source::counter) {
            const std::uint64_t ticks = counter();
            if (ticks < nextCalibration_)
                return std::chrono::nanoseconds(
                    base_ + static_cast<std::int64_t>(static_cast<double>(static_cast<std::int64_t>(ticks - baseTicks_)) * nanosecondsPerTick_));
            return calibrate();
        }
        return slowNow();
    }

    // Whether readings come from the time-stamp counter (once calibrated).
    bool usesCounter() const noexcept { return source_ == Source::counter; }

private:
    enum class Source { counter, steady, injected };

    static std::uint64_t counter() noexcept
    {
#if defined(DAROZO32_HAS_TIME_STAMP_COUNTER)
        return __rdtsc();
#else
        return 0;
#endif
    }
    std::chrono::nanoseconds calibrate() noexcept;
    std::chrono::nanoseconds slowNow() const noexcept;

    Source source_;
    const std::chrono::nanoseconds* injected_ = nullptr;
    // The first sample: where every measurement of the rate starts.
    std::uint64_t originTicks_ = 0;
    std::int64_t originSteady_ = 0;
    bool haveOrigin_ = false;
    // A reading is base_ + (ticks - baseTicks_) * nanosecondsPerTick_; the
    // base moves with each new rate, so that readings never jump.
    std::uint64_t baseTicks_ = 0;
    std::int64_t base_ = 0;
    double nanosecondsPerTick_ = 0;
    // Zero until the first rate is known: every reading calibrates.
    std::uint64_t nextCalibration_ = 0;
};

} // namespace darozo::virt
