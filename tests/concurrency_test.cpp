// The raw port functions, the version and the clock from eight threads at
// once, each on ports of its own: every thread must get exactly its own
// results, and its device must see exactly its own accesses, in its order.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "darozo32.h"
#include "fault_trap.hpp"
#include "port_map.hpp"

using darozo::portio::Access;
using darozo::portio::PortAccess;
using darozo::portio::Width;

namespace {

constexpr int threadCount = 8;
// Keep this at 4096 or less: the word outputs in hammer are thread * 0x1000 + i, which for thread
// 7 would pass 0x7FFF at i = 4096.
constexpr int iterations = 4000;
constexpr std::uint16_t windowSize = 0x100;

constexpr std::uint16_t firstPortOf(int thread)
{
    // Thread 0 starts at 0x1000 and thread 7 at 0x8000, so windows of 0x100 ports never overlap. A
    // sixteenth thread would wrap to port 0.
    return static_cast<std::uint16_t>(0x1000 * (thread + 1));
}

// The word a thread's device delivers on its n-th input: different for every
// thread at the same n, in the low byte too.
constexpr std::uint16_t deliveredWord(int thread, std::uint32_t n)
{
    // The thread's term is constant over n, so two threads differ at the same n: for n = 1, thread
    // 0 gets 0x9F36 and thread 1 gets 0xBE17.
    return static_cast<std::uint16_t>((n * 40503u) ^ (static_cast<std::uint32_t>(thread) * 0x1F1Fu + 0x0101u));
}

// Answers one thread's window and keeps its own log; only that thread's
// accesses may reach it, one at a time through the map.
class ThreadDevice : public darozo::portio::PortDevice {
public:
    ThreadDevice(int thread) : thread_(thread) {}

    std::uint16_t read(std::uint16_t offset, Width width) override
    {
        // Bytes and words advance the same count, which hammer repeats in its own inputs; a lost
        // or extra input would shift all later values.
        auto value = deliveredWord(thread_, inputs_++);
        if (width == Width::byte)
            value &= 0xFF;
        // Logged with the absolute port, as hammer writes its expected entries, so the two logs
        // compare directly.
        log.push_back({Access::in, width, static_cast<std::uint16_t>(firstPortOf(thread_) + offset), value});
        return value;
    }
    void write(std::uint16_t offset, Width width, std::uint16_t value) override
    {
        log.push_back({Access::out, width, static_cast<std::uint16_t>(firstPortOf(thread_) + offset), value});
    }

    std::vector<PortAccess> log;

private:
    int thread_;
    std::uint32_t inputs_ = 0;
};

// Filled by one worker and read by the test after the join, so it needs no lock.
struct ThreadResult {
    int mismatches = 0;
    std::string first;
    std::vector<PortAccess> expectedLog;
};

void note(ThreadResult& result, int iteration, const char* what)
{
    // Only the first mismatch is put into words; later ones are just counted, as they often follow
    // from it.
    if (result.mismatches++ == 0) {
        std::ostringstream text;
        text << what << " at iteration " << iteration;
        result.first = text.str();
    }
}

// One worker's run: it waits for go, then repeats the same round of four port accesses, noting
// each wrong result and appending to expectedLog what its device should have seen. The order of
// the appends must stay the order of the calls, since the test compares the logs entry by entry.
void hammer(int thread, std::int32_t frequencyLow, std::int32_t frequencyHigh, const std::atomic<bool>& go,
            ThreadResult& result)
{
    while (!go.load())
        std::this_thread::yield();
    std::uint32_t inputs = 0;
    std::uint32_t lastCounterHigh = 0;
    auto& log = result.expectedLog;
    for (int i = 0; i < iterations; ++i) {
        // 7 and 256 share no factor, so the offsets pass through the whole window before they
        // repeat.
        const auto port = static_cast<std::uint16_t>(firstPortOf(thread) + (i * 7) % windowSize);
        const auto byteIn = static_cast<std::uint8_t>(deliveredWord(thread, inputs++));
        // Inputs are compared as signed values: a delivered byte of 0xF0 must come back as -16.
        if (VexaInpb(port) != static_cast<std::int8_t>(byteIn))
            note(result, i, "VexaInpb");
        log.push_back({Access::in, Width::byte, port, byteIn});

        const auto wordIn = deliveredWord(thread, inputs++);
        if (VexaInpw(port) != static_cast<std::int16_t>(wordIn))
            note(result, i, "VexaInpw");
        log.push_back({Access::in, Width::word, port, wordIn});

        // The bits above the low byte are set on purpose: thread 2 at i = 0x123 passes 0x02000123,
        // and only 0x23 may reach the port and be returned.
        const auto byteOut = static_cast<std::int32_t>(thread * 0x01000000 + i);
        if (VexaOutpb(port, byteOut) != (byteOut & 0xFF))
            note(result, i, "VexaOutpb");
        log.push_back({Access::out, Width::byte, port, static_cast<std::uint16_t>(byteOut & 0xFF)});

        const auto wordOut = static_cast<std::int16_t>(thread * 0x1000 + i);
        if (VexaOutpw(port, wordOut) != wordOut)
            note(result, i, "VexaOutpw");
        log.push_back({Access::out, Width::word, port, static_cast<std::uint16_t>(wordOut)});

        if (VexaIoVersion() != 3)
            note(result, i, "VexaIoVersion");
        if (QueryFrequency(0) != frequencyLow || QueryFrequency(4) != frequencyHigh)
            note(result, i, "QueryFrequency");
        // Only the high half is watched, because the low half wraps in normal running. Unsigned
        // comparison keeps a set top bit from looking like a step back.
        const auto counterHigh = static_cast<std::uint32_t>(QueryCounter(4));
        if (counterHigh < lastCounterHigh)
            note(result, i, "QueryCounter went back");
        lastCounterHigh = counterHigh;
        if (QueryCounter(8) != 0 || QueryCounter(-4) != 0)
            note(result, i, "QueryCounter beyond the value");
    }
}

} // namespace

TEST(EightThreads, EachGetsExactlyItsOwnResults)
{
    darozo::portio::PortMap map;
    map.setTracing(false);
    std::vector<std::unique_ptr<ThreadDevice>> devices;
    for (int thread = 0; thread < threadCount; ++thread) {
        // Held by pointer, so the device attached to the map keeps its address when the vector
        // grows.
        devices.push_back(std::make_unique<ThreadDevice>(thread));
        map.attach(*devices.back(), firstPortOf(thread), windowSize);
    }
    const std::int32_t frequencyLow = QueryFrequency(0);
    const std::int32_t frequencyHigh = QueryFrequency(4);
    // If both halves were zero, the comparisons in the workers would prove nothing.
    ASSERT_NE(frequencyLow | frequencyHigh, 0);

    // Sized before the threads start, since each keeps a reference to its element.
    std::vector<ThreadResult> results(threadCount);
    {
        // The trap has to stand before the first port access and outlast the last one, so the
        // threads are joined inside this block.
        darozo::portio::FaultTrap trap(map);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int thread = 0; thread < threadCount; ++thread)
            threads.emplace_back(hammer, thread, frequencyLow, frequencyHigh, std::cref(go),
                                 std::ref(results[static_cast<std::size_t>(thread)]));
        // Released only once all the threads exist, so that their runs overlap.
        go = true;
        for (auto& worker : threads)
            worker.join();
    }

    for (int thread = 0; thread < threadCount; ++thread) {
        const auto& result = results[static_cast<std::size_t>(thread)];
        EXPECT_EQ(result.mismatches, 0) << "thread " << thread << ": first " << result.first;
        const auto& seen = devices[static_cast<std::size_t>(thread)]->log;
        // Four accesses a round make 16000 entries for each thread.
        ASSERT_EQ(seen.size(), std::size_t{4 * iterations}) << "thread " << thread;
        EXPECT_TRUE(seen == result.expectedLog) << "thread " << thread << " saw accesses not its own";
    }
}
