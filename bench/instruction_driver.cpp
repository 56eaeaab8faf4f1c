// Runs each loop a fixed number of times between callgrind client requests,
// so that `valgrind --tool=callgrind` dumps the exact instruction count of
// each measured region on its own; outside valgrind the requests do nothing.
// The regions run over memory-cell ports, as the timed benchmarks do. Each
// transfer then streams once more over the CountingBus for its port
// accesses. One JSON line per region.
#include <valgrind/callgrind.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "allocation_counter.hpp"
#include "bench_fixture.hpp"
#include "darozo32.h"
#include "export_streams.hpp"
#include "ports/memory_ports.hpp"

using namespace darozo::bench;

namespace {

constexpr std::uint64_t streams = 16;
constexpr std::uint64_t portCalls = 1u << 20;

StreamFixture fixture;

struct Counts {
    std::uint64_t dataAccesses = 0;
    std::uint64_t addressWrites = 0;
    std::uint64_t otherAccesses = 0;
};

template <typename Work, typename CountedWork>
void measure(const std::string& label, std::uint64_t units, Work work, CountedWork countedWork)
{
    work(1); // warm: the first call through a PLT entry binds it
    const auto before = allocationCount();
    CALLGRIND_ZERO_STATS;
    work(units);
    CALLGRIND_DUMP_STATS_AT(label.c_str());
    const Counts counts = countedWork();
    const auto allocations = allocationCount() - before;
    std::printf("{\"label\": \"%s\", \"units\": %llu, \"data_accesses\": %llu, \"address_writes\": %llu, "
                "\"other_accesses\": %llu, \"allocations\": %llu}\n",
                label.c_str(), static_cast<unsigned long long>(units),
                static_cast<unsigned long long>(counts.dataAccesses),
                static_cast<unsigned long long>(counts.addressWrites),
                static_cast<unsigned long long>(counts.otherAccesses),
                static_cast<unsigned long long>(allocations));
    std::fflush(stdout);
}

Counts busCounts()
{
    return {fixture.bus.dataAccesses, fixture.bus.addressWrites, fixture.bus.otherAccesses};
}

template <typename Case>
void measureTransfer()
{
    const std::string name = std::string("transfer/") + Case::name;
    auto* elements = fixture.elements<Case>();
    std::uint16_t base = boardBase;
    benchmark::DoNotOptimize(base);

    fixture.fill(1);
    measure(
        name + "/library", streams * boardWords,
        [elements](std::uint64_t words) {
            for (std::uint64_t done = 0; done < words; done += boardWords)
                libraryStream<Case>(fixture.state, fixture.cells, elements);
        },
        [elements] {
            fixture.fill(1);
            for (std::uint64_t stream = 0; stream < streams; ++stream)
                libraryStream<Case>(fixture.state, fixture.bus, elements);
            return busCounts();
        });

    fixture.fill(1);
    measure(
        name + "/floor", streams * boardWords,
        [elements, base](std::uint64_t words) {
            for (std::uint64_t done = 0; done < words; done += boardWords)
                floorStream<Case>(fixture.cells, base, elements);
        },
        [elements, base] {
            fixture.fill(1);
            for (std::uint64_t stream = 0; stream < streams; ++stream)
                floorStream<Case>(fixture.bus, base, elements);
            return busCounts();
        });

    fixture.fill(1);
    VexaPortSet(static_cast<std::int16_t>(boardBase));
    measure(
        name + "/export", streams * boardWords,
        [elements](std::uint64_t words) {
            for (std::uint64_t done = 0; done < words; done += boardWords)
                exportStream<Case>(elements);
        },
        [] { return Counts{}; });
}

template <typename Call>
void measurePort(const std::string& label, Call call)
{
    std::uint16_t port = boardBase;
    benchmark::DoNotOptimize(port);
    measure(
        label, portCalls,
        [call, port](std::uint64_t count) {
            for (std::uint64_t i = 0; i < count; ++i)
                call(port);
        },
        [] { return Counts{}; });
}

} // namespace

int main()
{
    forEachCase([](auto transferCase) { measureTransfer<decltype(transferCase)>(); });

    measurePort("port/VexaInpw/export", [](std::uint16_t port) { benchmark::DoNotOptimize(VexaInpw(port)); });
    measurePort("port/VexaInpw/inline",
                [](std::uint16_t port) { benchmark::DoNotOptimize(MemoryPorts::inWord(port)); });
    measurePort("port/VexaOutpw/export",
                [](std::uint16_t port) { benchmark::DoNotOptimize(VexaOutpw(port, 0x1234)); });
    measurePort("port/VexaOutpw/inline", [](std::uint16_t port) { MemoryPorts::outWord(port, 0x1234); });
    measurePort("port/VexaInpb/export", [](std::uint16_t port) { benchmark::DoNotOptimize(VexaInpb(port)); });
    measurePort("port/VexaInpb/inline",
                [](std::uint16_t port) { benchmark::DoNotOptimize(MemoryPorts::inByte(port)); });
    measurePort("port/VexaOutpb/export", [](std::uint16_t port) { benchmark::DoNotOptimize(VexaOutpb(port, 0x12)); });
    measurePort("port/VexaOutpb/inline", [](std::uint16_t port) { MemoryPorts::outByte(port, 0x12); });
    return 0;
}
