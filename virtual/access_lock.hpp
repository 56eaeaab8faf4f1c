#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace darozo::virt {

// The lock a port access takes: one atomic exchange to lock and a plain
// store to unlock, inline, where std::mutex makes two calls and two atomic
// operations (and more under Wine's threads). A thread that finds it held
// yields, then sleeps in short steps, because the holder may be reading or
// writing the state file for milliseconds.
class AccessLock {
public:
    void lock() noexcept
    {
        if (!try_lock()) [[unlikely]]
            wait();
    }

    bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }

    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    void wait() noexcept
    {
        for (unsigned round = 0;; ++round) {
            if (!held_.load(std::memory_order_relaxed) && try_lock())
                return;
            if (round < yieldingRounds)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(sleepStep);
        }
    }

    static constexpr unsigned yieldingRounds = 64;
    static constexpr std::chrono::microseconds sleepStep{50};

    std::atomic<bool> held_{false};
};

} // namespace darozo::virt
