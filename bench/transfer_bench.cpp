#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "allocation_counter.hpp"
#include "bench_fixture.hpp"
#include "darozo32.h"
#include "export_streams.hpp"
#include "fault_trap.hpp"
#include "ports/memory_ports.hpp"
#include "port_map.hpp"
#include "ports/hardware_ports.hpp"

using namespace darozo::bench;

namespace {

StreamFixture fixture;

// Allocations made while the timed loop ran: none is the goal.
void reportAllocations(benchmark::State& state, std::uint64_t before)
{
    state.counters["allocations"] = static_cast<double>(allocationCount() - before);
}

template <typename Case>
void libraryTransfer(benchmark::State& state)
{
    fixture.fill(1);
    auto* elements = fixture.elements<Case>();
    benchmark::DoNotOptimize(elements);
    const auto before = allocationCount();
    for (auto _ : state) {
        libraryStream<Case>(fixture.state, fixture.cells, elements);
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}

template <typename Case>
void floorTransfer(benchmark::State& state)
{
    fixture.fill(1);
    auto* elements = fixture.elements<Case>();
    benchmark::DoNotOptimize(elements);
    std::uint16_t base = boardBase;
    benchmark::DoNotOptimize(base);
    const auto before = allocationCount();
    for (auto _ : state) {
        floorStream<Case>(fixture.cells, base, elements);
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}

template <typename Case>
void exportTransfer(benchmark::State& state)
{
    fixture.fill(1);
    auto* elements = fixture.elements<Case>();
    benchmark::DoNotOptimize(elements);
    VexaPortSet(static_cast<std::int16_t>(boardBase));
    const auto before = allocationCount();
    for (auto _ : state) {
        exportStream<Case>(elements);
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}

// Raw ports. The port number comes through DoNotOptimize so that neither
// side can fold it into the instruction.
std::uint16_t opaquePort()
{
    std::uint16_t port = boardBase;
    benchmark::DoNotOptimize(port);
    return port;
}

template <typename Call>
void portCalls(benchmark::State& state, Call call)
{
    const std::uint16_t port = opaquePort();
    call(port); // binds the PLT entry before the clock starts
    const auto before = allocationCount();
    for (auto _ : state)
        call(port);
    reportAllocations(state, before);
}

// The real library, loaded beside the memory-port build the program links
// against; its exports are reached by address.
struct RealExports {
    decltype(&VexaInpw) inWord;
    decltype(&VexaOutpw) outWord;
};

const RealExports& realExports()
{
    static const RealExports exports = [] {
        void* library = dlopen(DAROZO32_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", DAROZO32_LIBRARY_PATH, dlerror());
            std::exit(1);
        }
        return RealExports{reinterpret_cast<decltype(&VexaInpw)>(dlsym(library, "VexaInpw")),
                           reinterpret_cast<decltype(&VexaOutpw)>(dlsym(library, "VexaOutpw"))};
    }();
    return exports;
}

template <typename Call>
void trappedPortCalls(benchmark::State& state, Call call)
{
    darozo::portio::PortMap map;
    map.setTracing(false);
    const darozo::portio::FaultTrap trap(map);
    portCalls(state, call);
}

// One system call per access: what a tool that goes through a device file
// pays at least, measured on a regular file.
class ScratchFile {
public:
    ScratchFile()
    {
        char path[] = "/tmp/darozo32-bench-XXXXXX";
        descriptor_ = mkstemp(path);
        if (descriptor_ < 0 || unlink(path) != 0 || pwrite(descriptor_, "\0\0\0\0", 4, 0) != 4) {
            std::perror("scratch file");
            std::exit(1);
        }
    }
    ~ScratchFile() { close(descriptor_); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    int descriptor() const { return descriptor_; }

private:
    int descriptor_ = -1;
};

void registerTransfers()
{
    forEachCase([](auto transferCase) {
        using Case = decltype(transferCase);
        const std::string name = std::string("transfer/") + Case::name;
        benchmark::RegisterBenchmark((name + "/library").c_str(), libraryTransfer<Case>);
        benchmark::RegisterBenchmark((name + "/floor").c_str(), floorTransfer<Case>);
        benchmark::RegisterBenchmark((name + "/export").c_str(), exportTransfer<Case>);
    });
}

void registerPorts()
{
    using darozo::ports::HardwarePorts;
    benchmark::RegisterBenchmark("port/VexaInpw/export", [](benchmark::State& s) {
        portCalls(s, [](std::uint16_t port) { benchmark::DoNotOptimize(VexaInpw(port)); });
    });
    benchmark::RegisterBenchmark("port/VexaInpw/inline", [](benchmark::State& s) {
        portCalls(s, [](std::uint16_t port) { benchmark::DoNotOptimize(MemoryPorts::inWord(port)); });
    });
    benchmark::RegisterBenchmark("port/VexaOutpw/export", [](benchmark::State& s) {
        portCalls(s, [](std::uint16_t port) { benchmark::DoNotOptimize(VexaOutpw(port, 0x1234)); });
    });
    benchmark::RegisterBenchmark("port/VexaOutpw/inline", [](benchmark::State& s) {
        portCalls(s, [](std::uint16_t port) { MemoryPorts::outWord(port, 0x1234); });
    });
    benchmark::RegisterBenchmark("port/VexaInpb/export", [](benchmark::State& s) {
        portCalls(s, [](std::uint16_t port) { benchmark::DoNotOptimize(VexaInpb(port)); });
    });
    benchmark::RegisterBenchmark("port/VexaInpb/inline", [](benchmark::State& s) {
        portCalls(s, [](std::uint16_t port) { benchmark::DoNotOptimize(MemoryPorts::inByte(port)); });
    });
    benchmark::RegisterBenchmark("port/VexaOutpb/export", [](benchmark::State& s) {
        portCalls(s, [](std::uint16_t port) { benchmark::DoNotOptimize(VexaOutpb(port, 0x12)); });
    });
    benchmark::RegisterBenchmark("port/VexaOutpb/inline", [](benchmark::State& s) {
        portCalls(s, [](std::uint16_t port) { MemoryPorts::outByte(port, 0x12); });
    });

    benchmark::RegisterBenchmark("trap/VexaInpw/export", [](benchmark::State& s) {
        const auto inWord = realExports().inWord;
        trappedPortCalls(s, [inWord](std::uint16_t port) { benchmark::DoNotOptimize(inWord(port)); });
    });
    benchmark::RegisterBenchmark("trap/VexaInpw/inline", [](benchmark::State& s) {
        trappedPortCalls(s, [](std::uint16_t port) { benchmark::DoNotOptimize(HardwarePorts::inWord(port)); });
    });
    benchmark::RegisterBenchmark("trap/VexaOutpw/export", [](benchmark::State& s) {
        const auto outWord = realExports().outWord;
        trappedPortCalls(s, [outWord](std::uint16_t port) { benchmark::DoNotOptimize(outWord(port, 0x1234)); });
    });
    benchmark::RegisterBenchmark("trap/VexaOutpw/inline", [](benchmark::State& s) {
        trappedPortCalls(s, [](std::uint16_t port) { HardwarePorts::outWord(port, 0x1234); });
    });

    benchmark::RegisterBenchmark("syscall/pread/per-access", [](benchmark::State& s) {
        const ScratchFile file;
        portCalls(s, [fd = file.descriptor()](std::uint16_t port) {
            std::uint16_t word;
            benchmark::DoNotOptimize(pread(fd, &word, sizeof word, port & 2));
            benchmark::DoNotOptimize(word);
        });
    });
    benchmark::RegisterBenchmark("syscall/pwrite/per-access", [](benchmark::State& s) {
        const ScratchFile file;
        portCalls(s, [fd = file.descriptor()](std::uint16_t port) {
            const std::uint16_t word = 0x1234;
            benchmark::DoNotOptimize(pwrite(fd, &word, sizeof word, port & 2));
        });
    });
}

} // namespace

int main(int argc, char** argv)
{
    registerTransfers();
    registerPorts();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
