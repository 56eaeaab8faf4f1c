#pragma once

#include <chrono>
#include <cstdint>

// The ordinary clock, not a time-stamp-counter one. bench/trace-run, run side
// by side on a loaded 15-core x86-64 VM (GCC 12), measured what tracing to a
// file adds to a port access: +72 to +82 ns with this clock (steady_clock,
// clock_gettime through the vDSO) and std::to_chars for the records' numbers
// (three runs), against +56 to +64 ns with a counter clock and a hand-tuned
// decimal writer (two runs). On a slower VM later the same writer added +111
// ns, and +116 to +125 ns once the trace also kept whole records and marked
// the board's own work, the real route's alike; clock_gettime was about a
// fifth of it. The counter clock would take some 15 ns off; a bus cycle takes
// about 1000 ns.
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
