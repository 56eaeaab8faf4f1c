#pragma once

#include <chrono>
#include <cstdint>

// The ordinary clock, not a time-stamp-counter one. bench/trace-run, run side
// by side on a loaded 15-core x86-64 VM (GCC 12), measured what tracing to a
// file adds to a port access: +72 to +82 ns with this clock (steady_clock,
// clock_gettime through the vDSO) and std::to_chars for the records' numbers
// (three runs), against +56 to +64 ns with a counter clock and a hand-tuned
// decimal writer (two runs). Both stay under the goal of at most +100 ns per
// access, so the ordinary pair is the one kept.
namespace darozo::virt {

// Nanoseconds since the trace began, for a record per port access; steady,
// so readings never go back.
class TraceClock {
public:
    void start() noexcept { origin_ = Steady::now(); }

    std::uint64_t now() const noexcept
    {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - origin_).count());
    }

private:
    using Steady = std::chrono::steady_clock;
    Steady::time_point origin_{};
};

} // namespace darozo::virt
