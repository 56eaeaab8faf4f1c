#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#include <x86intrin.h>
#define DAROZO32_HAS_TIME_STAMP_COUNTER 1
#endif

namespace darozo::virt {

// What the board's clock reads: the processor's time-stamp counter and the
// steady clock.
struct ProcessorTime {
    // Whether the counter runs at one rate whatever the core's power state.
    static bool counterIsInvariant() noexcept;
    static std::uint64_t counter() noexcept
    {
#if defined(DAROZO32_HAS_TIME_STAMP_COUNTER)
        return __rdtsc();
#else
        return 0;
#endif
    }
    static std::int64_t steady() noexcept
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// The clock the board reads on every port access, to tell whether the access
// comes after a pause of the quiet period. A precise system clock costs about
// 20 to 30 ns a reading on Linux and about 80 ns under Wine
// (QueryPerformanceCounter is a system call there), more than the rest of an
// access; a coarse one steps by 1 to 17 ms, too much for a 20 ms boundary.
//
// So where the processor's time-stamp counter is invariant, that counter is
// the clock: one instruction a reading, no system call, and pauses compared
// in its own ticks (no arithmetic on doubles, costly on i386). The first
// access measures its rate against the steady clock over 50 us, to within a
// fraction of a percent; an access whose pause that leaves in doubt, one
// within that fraction of the quiet period, measures the rate again over the
// whole span since the first access (20 ms at least, so to a few parts per
// million) and decides with it. Without such a counter the steady clock is
// read at every access. `Time` is ProcessorTime but in tests.
//
// Not thread-safe: its user holds a lock around each call.
template <class Time>
class BasicAccessClock {
public:
    // The processor's counter where it is invariant, else the steady clock.
    explicit BasicAccessClock(std::chrono::nanoseconds quietPeriod) noexcept
        : quietPeriod_(quietPeriod.count()), source_(Time::counterIsInvariant() ? Source::unstarted : Source::steady)
    {
    }

    // Reads whatever `reading` holds at the time: for tests that put an
    // access on either side of the boundary.
    BasicAccessClock(std::chrono::nanoseconds quietPeriod, const std::chrono::nanoseconds& reading) noexcept
        : quietPeriod_(quietPeriod.count()), source_(Source::injected), injected_(&reading)
    {
    }

    // Whether this access comes at least the quiet period after the one
    // before it (true for the first).
    bool pausedBeforeThisAccess() noexcept
    {
        if (source_ == Source::counter) [[likely]] {
            const std::uint64_t ticks = Time::counter();
            if (static_cast<std::int64_t>(ticks - last_) < surelyShort_) [[likely]] {
                last_ = ticks;
                return false;
            }
            return pausedByTicks(ticks);
        }
        return pausedOtherwise();
    }

private:
    enum class Source { unstarted, counter, steady, injected };

    // A counter reading just before and one just after a steady one.
    struct Sample {
        std::uint64_t before;
        std::uint64_t after;
        std::int64_t steady;
        std::uint64_t middle() const { return before + (after - before) / 2; }
        std::uint64_t width() const { return after - before; }
    };

    // How long the first access measures the counter's rate: with samples
    // about 100 ns wide, to within about 0.2 %.
    static constexpr std::int64_t firstSpan = 50'000; // ns
    // A wider sample (the thread was preempted between its counter readings)
    // is not used. About 20 us at 1 GHz.
    static constexpr std::uint64_t widestSample = 20'000;
    static constexpr int sampleAttempts = 4;
    // Rates that no time-stamp counter has: a measurement giving one is not
    // believed.
    static constexpr double fewestTicksPerNanosecond = 0.05;
    static constexpr double mostTicksPerNanosecond = 50.0;

    // The narrowest of a few samples: the first steady reading after a pause
    // is often slow.
    static bool take(Sample& sample) noexcept
    {
        bool taken = false;
        for (int attempt = 0; attempt < sampleAttempts; ++attempt) {
            Sample next{};
            next.before = Time::counter();
            next.steady = Time::steady();
            next.after = Time::counter();
            if (next.after < next.before || next.width() > widestSample || (taken && next.width() >= sample.width()))
                continue;
            sample = next;
            taken = true;
        }
        return taken;
    }

    // The rate from the origin to `now`, and how far from the quiet period a
    // pause must be for that rate to leave no doubt: where in each sample the
    // steady clock was read is unknown, so the span in ticks may be off by
    // half of both samples' widths, and each steady reading by a step of that
    // clock (all taken twice, to be safe).
    bool measureRate(const Sample& now) noexcept
    {
        const std::int64_t span = now.steady - origin_.steady;
        const auto ticks = static_cast<std::int64_t>(now.middle() - origin_.middle());
        if (span <= 0 || ticks <= 0)
            return false;
        const double ticksPerNanosecond = static_cast<double>(ticks) / static_cast<double>(span);
        if (!(ticksPerNanosecond >= fewestTicksPerNanosecond && ticksPerNanosecond <= mostTicksPerNanosecond))
            return false;
        const double doubt = (static_cast<double>(origin_.width() + now.width()) +
                              4 * static_cast<double>(steadyStep_) * ticksPerNanosecond) /
                             static_cast<double>(ticks);
        const double quiet = static_cast<double>(quietPeriod_) * ticksPerNanosecond;
        quietTicks_ = std::llround(quiet);
        surelyShort_ = static_cast<std::int64_t>(std::floor(quiet * (1 - doubt)));
        surelyLong_ = static_cast<std::int64_t>(std::ceil(quiet * (1 + doubt)));
        return true;
    }

    bool start() noexcept
    {
        Sample second{};
        if (take(origin_)) {
            // Waiting, and learning how finely the steady clock steps (100 ns
            // under Wine).
            for (std::int64_t previous = origin_.steady, reading = previous; reading - origin_.steady < firstSpan;) {
                reading = Time::steady();
                if (reading > previous && (steadyStep_ == 0 || reading - previous < steadyStep_))
                    steadyStep_ = reading - previous;
                previous = reading;
            }
            if (take(second) && measureRate(second)) {
                source_ = Source::counter;
                last_ = second.after;
                return true;
            }
        }
        source_ = Source::steady;
        return pausedAt(Time::steady());
    }

    // A pause near the quiet period: the rate measured again, over all the
    // time since the first access, decides.
    bool pausedByTicks(std::uint64_t ticks) noexcept
    {
        const auto elapsed = static_cast<std::int64_t>(ticks - last_);
        last_ = ticks;
        if (elapsed >= surelyLong_)
            return true;
        Sample now{};
        if (take(now) && !measureRate(now)) {
            // Not a counter to time pauses by, after all.
            source_ = Source::steady;
            pausedAt(now.steady);
        }
        return elapsed >= quietTicks_;
    }

    bool pausedOtherwise() noexcept
    {
        switch (source_) {
        case Source::unstarted:
            return start();
        case Source::injected:
            return pausedAt(injected_->count());
        default:
            return pausedAt(Time::steady());
        }
    }

    bool pausedAt(std::int64_t nanoseconds) noexcept
    {
        const bool paused = !accessed_ || nanoseconds - lastNanoseconds_ >= quietPeriod_;
        accessed_ = true;
        lastNanoseconds_ = nanoseconds;
        return paused;
    }

    const std::int64_t quietPeriod_;
    Source source_;
    const std::chrono::nanoseconds* injected_ = nullptr;
    // The last access: in ticks on the counter, else in nanoseconds.
    std::uint64_t last_ = 0;
    std::int64_t lastNanoseconds_ = 0;
    bool accessed_ = false;
    // Where every measurement of the rate starts.
    Sample origin_{};
    std::int64_t steadyStep_ = 0;
    // The quiet period in ticks, and the bounds of its doubt: a shorter
    // pause is surely short, a longer one surely long.
    std::int64_t quietTicks_ = 0;
    std::int64_t surelyShort_ = 0;
    std::int64_t surelyLong_ = 0;
};

using AccessClock = BasicAccessClock<ProcessorTime>;
extern template class BasicAccessClock<ProcessorTime>;

} // namespace darozo::virt
