#pragma once

#include <chrono>
#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#include <x86intrin.h>
#define DAROZO32_HAS_TIME_STAMP_COUNTER 1
#endif

namespace darozo::virt {

// The clock the board reads on every port access, to tell whether the access
// comes after a pause of the quiet period. A precise system clock costs about
// 20 to 30 ns a reading on Linux and about 80 ns under Wine
// (QueryPerformanceCounter is a system call there), more than the rest of an
// access; a coarse one steps by 1 to 17 ms, too much for a 20 ms boundary.
//
// So where the processor's time-stamp counter runs at one rate whatever the
// core's power state (an invariant counter), that counter is the clock: one
// instruction a reading, no system call, and pauses compared in its own
// ticks, without arithmetic on doubles (costly on i386). Its rate is measured
// against the steady clock, which times the accesses instead until the rate
// is known to 25 parts per million (0.5 us in 20 ms; after 2 ms or a little
// more); the measurement is taken again each time the span since the first
// access has grown eightfold, so its error keeps falling. Without such a
// counter the steady clock is read at every access.
//
// Not thread-safe: its user holds a lock around each call.
class AccessClock {
public:
    // The processor's counter where it is invariant, else the steady clock.
    explicit AccessClock(std::chrono::nanoseconds quietPeriod) noexcept;

    // Reads whatever `reading` holds at the time: for tests that put an
    // access on either side of the boundary.
    AccessClock(std::chrono::nanoseconds quietPeriod, const std::chrono::nanoseconds& reading) noexcept;

    // Whether this access comes at least the quiet period after the one
    // before it (true for the first).
    bool pausedBeforeThisAccess() noexcept
    {
        if (source_ == Source::counter) {
            const std::uint64_t ticks = counter();
            if (ticks < nextCalibration_) [[likely]] {
                const auto elapsed = static_cast<std::int64_t>(ticks - last_);
                last_ = ticks;
                return elapsed >= quietTicks_;
            }
            return calibrate(ticks);
        }
        return pausedByNanoseconds();
    }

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

    bool calibrate(std::uint64_t ticks) noexcept;
    bool pausedByNanoseconds() noexcept;
    bool pausedAt(std::int64_t nanoseconds) noexcept;

    const std::int64_t quietPeriod_;
    Source source_;
    const std::chrono::nanoseconds* injected_ = nullptr;
    bool accessed_ = false;
    // The last access: in ticks once the rate is known, else in nanoseconds.
    std::uint64_t last_ = 0;
    std::int64_t lastNanoseconds_ = 0;
    // The first sample, where every measurement of the rate starts.
    std::uint64_t originTicks_ = 0;
    std::uint64_t originBracket_ = 0;
    std::int64_t originNanoseconds_ = 0;
    bool haveOrigin_ = false;
    std::int64_t quietTicks_ = 0;
    // Zero until the rate is known: every access calibrates.
    std::uint64_t nextCalibration_ = 0;
};

} // namespace darozo::virt
