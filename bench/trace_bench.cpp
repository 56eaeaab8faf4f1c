// The bus trace's cost: what it adds to a port access of the virtual library
// with tracing off and on, and to one of the real board's traced library
// (over memory cells in place of IN and OUT, beside the plain library over
// the same cells), the bytes a traced access takes, and how fast `darozo
// trace` decodes a trace (and writes it as waveforms, --vcd).
//
// Usage: darozo32_trace_bench [--decode-accesses=N] [--decode-trace-out=FILE] [Google Benchmark flags]
// DAROZO32_BENCH_BASELINE names a virtual library built without the trace, to
// time beside the others.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "allocation_counter.hpp"
#include "trace/trace_decoder.hpp"
#include "trace/trace_json.hpp"
#include "trace/trace_text.hpp"
#include "trace/trace_vcd.hpp"
#include "virtual_copy.hpp"

using namespace darozo::bench;

namespace {

constexpr std::uint16_t otherPort = 0x378;
constexpr int boardWords = 0x4000;
constexpr int chunk = 256;

struct Variant {
    std::string name;
    std::string trace; // empty: tracing off
    VirtualCopy copy;
};

std::vector<Variant> variants;
alignas(64) std::int32_t elements32[boardWords];
alignas(64) std::int16_t elements16[boardWords];

// A traced run starts from an empty file, so that the file's size stays
// within reason over many repetitions.
void emptyTrace(const Variant& variant)
{
    if (!variant.trace.empty())
        std::filesystem::resize_file(variant.trace, 0);
}

// The library refuses a trace file it may not keep (a device such as
// /dev/null, a folder others may write) and runs on untraced: a figure "on"
// must come from a trace that grows.
void expectRecording(const Variant& variant)
{
    variant.copy.portSet(static_cast<std::int16_t>(virtualBase));
    variant.copy.reset();
    std::error_code error;
    if (std::filesystem::file_size(variant.trace, error) == 0 || error) {
        std::fprintf(stderr, "%s: the library records no trace to %s\n", variant.name.c_str(), variant.trace.c_str());
        std::exit(1);
    }
}

void perAccess(benchmark::State& state, std::uint64_t accessesPerIteration, std::uint64_t allocationsBefore)
{
    state.counters["per_access"] = benchmark::Counter(
        static_cast<double>(accessesPerIteration) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations"] = static_cast<double>(allocationCount() - allocationsBefore);
}

void streamRead24(const VirtualCopy& copy)
{
    for (int word = 0; word < boardWords; word += chunk)
        copy.memoryRead(static_cast<std::int16_t>(0x4000 | word), elements32 + word, chunk);
}

void streamWrite16(const VirtualCopy& copy)
{
    for (int word = 0; word < boardWords; word += chunk)
        copy.memoryWrite16(static_cast<std::int16_t>(word), elements16 + word, chunk);
}

// A call per access, on the board's data register.
void rawRead(benchmark::State& state, const Variant* variant)
{
    emptyTrace(*variant);
    const auto inpw = variant->copy.inpw;
    const auto before = allocationCount();
    for (auto _ : state)
        benchmark::DoNotOptimize(inpw(virtualBase));
    perAccess(state, 1, before);
}

// A call per access, on a port with no device: the board's cheapest path.
void rawWriteElsewhere(benchmark::State& state, const Variant* variant)
{
    emptyTrace(*variant);
    const auto outpw = variant->copy.outpw;
    const auto before = allocationCount();
    for (auto _ : state)
        benchmark::DoNotOptimize(outpw(otherPort, 0x1234));
    perAccess(state, 1, before);
}

// The whole memory in 256-word calls: two accesses a word.
void streamedRead24(benchmark::State& state, const Variant* variant)
{
    emptyTrace(*variant);
    variant->copy.portSet(static_cast<std::int16_t>(virtualBase));
    const auto before = allocationCount();
    for (auto _ : state) {
        streamRead24(variant->copy);
        benchmark::ClobberMemory();
    }
    perAccess(state, 2 * boardWords, before);
}

void streamedWrite16(benchmark::State& state, const Variant* variant)
{
    emptyTrace(*variant);
    variant->copy.portSet(static_cast<std::int16_t>(virtualBase));
    const auto before = allocationCount();
    for (auto _ : state)
        streamWrite16(variant->copy);
    perAccess(state, boardWords, before);
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path scratch;

// The whole trace of a fresh copy of the library that does `work` and resets.
std::string traceOf(const std::string& name, const std::function<void(const VirtualCopy&)>& work)
{
    const std::string path = (scratch / (name + ".trace")).string();
    const VirtualCopy copy = loadVirtualCopy(DAROZO32_VIRTUAL_LIBRARY, scratch, name + ".so", path);
    copy.portSet(static_cast<std::int16_t>(virtualBase));
    work(copy);
    copy.reset();
    return readAll(path);
}

void reportBytesPerAccess()
{
    const std::pair<const char*, std::function<void(const VirtualCopy&)>> workloads[] = {
        {"VexaInpw on the data register", [](const VirtualCopy& copy) {
             for (int access = 0; access < 100000; ++access)
                 copy.inpw(virtualBase);
         }},
        {"VexaMemoryRead of 24-bit words, 256 a call", streamRead24},
        {"VexaMemoryWrite16 of 16-bit words, 256 a call", streamWrite16},
    };
    int workload = 0;
    for (const auto& [what, work] : workloads) {
        const std::string text = traceOf("bytes" + std::to_string(++workload), work);
        const auto decoded = darozo::tool::decodeTrace(text);
        std::fprintf(stderr, "bytes per traced access, %s: %.1f (%llu bytes, %llu accesses, %llu records)\n", what,
                     static_cast<double>(text.size()) / static_cast<double>(decoded.summary.accesses),
                     static_cast<unsigned long long>(text.size()),
                     static_cast<unsigned long long>(decoded.summary.accesses),
                     static_cast<unsigned long long>(decoded.summary.records));
    }
}

// A trace of at least `accesses` port accesses of a mixed session: streams
// both ways in both formats and some polling of a port, over again.
std::string mixedTrace(std::uint64_t accesses)
{
    return traceOf("mixed", [&](const VirtualCopy& copy) {
        std::uint64_t made = 0;
        while (made < accesses) {
            streamWrite16(copy);
            made += boardWords;
            if (made >= accesses)
                break;
            streamRead24(copy);
            made += 2 * boardWords;
            if (made >= accesses)
                break;
            for (int poll = 0; poll < 1000; ++poll)
                copy.inpw(otherPort);
            made += 1000;
        }
    });
}

std::string decodeText;

// As darozo trace prints: each page handed on as the trace is decoded.
void decode(benchmark::State& state, bool json)
{
    std::uint64_t records = 0;
    std::size_t bytes = 0;
    const darozo::tool::TraceOutput count = [&bytes](std::string_view page) { bytes += page.size(); };
    for (auto _ : state) {
        darozo::tool::TraceDecodeOptions options;
        options.keepValues = json;
        darozo::tool::TraceJsonView jsonView(count);
        darozo::tool::TraceTextView textView({}, count);
        options.operations = json ? static_cast<darozo::tool::TraceOperationSink*>(&jsonView) : &textView;
        const auto summary = darozo::tool::decodeTrace(decodeText, options).summary;
        if (json)
            jsonView.finish(summary);
        else
            textView.finish(summary);
        records = summary.records;
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["records"] = static_cast<double>(records);
    state.counters["MB"] = static_cast<double>(decodeText.size()) / 1e6;
}

void decodeToVcd(benchmark::State& state)
{
    std::uint64_t accesses = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        darozo::tool::TraceVcd vcd;
        darozo::tool::TraceDecodeOptions options;
        options.records = &vcd;
        options.keepValues = false;
        accesses = darozo::tool::decodeTrace(decodeText, options).summary.accesses;
        bytes = 0;
        vcd.write([&bytes](std::string_view page) { bytes += page.size(); });
    }
    state.counters["accesses"] = static_cast<double>(accesses);
    state.counters["vcd_MB"] = static_cast<double>(bytes) / 1e6;
}

// Takes --name=value off the command line.
std::string takeFlag(int& argc, char** argv, std::string_view name, std::string fallback)
{
    for (int at = 1; at < argc; ++at) {
        const std::string_view argument = argv[at];
        if (argument.substr(0, name.size() + 1) == std::string(name) + "=") {
            fallback = std::string(argument.substr(name.size() + 1));
            for (int next = at; next + 1 < argc; ++next)
                argv[next] = argv[next + 1];
            --argc;
            break;
        }
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    const auto decodeAccesses = std::stoull(takeFlag(argc, argv, "--decode-accesses", "1000000"));
    const std::string decodeOut = takeFlag(argc, argv, "--decode-trace-out", "");
    benchmark::Initialize(&argc, argv);

    scratch = std::filesystem::temp_directory_path() / ("darozo32-trace-bench-" +
                                                                     std::to_string(std::random_device{}()));
    std::filesystem::create_directories(scratch);
    for (int word = 0; word < boardWords; ++word) {
        elements16[word] = static_cast<std::int16_t>(static_cast<unsigned>(word) * 40503u);
        elements32[word] = static_cast<std::int32_t>(static_cast<unsigned>(word) * 2654435u & 0xFFFFFFu);
    }

    if (const char* baseline = std::getenv("DAROZO32_BENCH_BASELINE"); baseline != nullptr && *baseline != '\0')
        variants.push_back({"untraced_build", "", loadVirtualCopy(baseline, scratch, "baseline.so", "")});
    variants.push_back({"trace_off", "", loadVirtualCopy(DAROZO32_VIRTUAL_LIBRARY, scratch, "off.so", "")});
    // Traced to memory (tmpfs), the records' cost without a disk's: in a
    // folder of this run's own, as the library keeps a trace in no other.
    std::filesystem::path memory;
    if (std::error_code error; std::filesystem::is_directory("/dev/shm", error)) {
        memory = std::filesystem::path("/dev/shm") / scratch.filename();
        std::filesystem::create_directories(memory);
        std::filesystem::permissions(memory, std::filesystem::perms::owner_all);
        const std::string memoryFile = (memory / "bench.trace").string();
        variants.push_back({"trace_to_memory", memoryFile,
                            loadVirtualCopy(DAROZO32_VIRTUAL_LIBRARY, scratch, "memory.so", memoryFile)});
    }
    const std::string traceFile = (scratch / "bench.trace").string();
    variants.push_back(
        {"trace_to_file", traceFile, loadVirtualCopy(DAROZO32_VIRTUAL_LIBRARY, scratch, "file.so", traceFile)});
    for (const auto& variant : variants) {
        if (!variant.trace.empty())
            expectRecording(variant);
    }

    // The real route: the same paths with a load or store where IN and OUT
    // would be.
    ::setenv("DAROZO32_TRACED_BASE", "0x300", 1);
    variants.push_back({"real_untraced", "", loadVirtualCopy(DAROZO32_MEMORY_LIBRARY, scratch, "real.so", "")});
    variants.push_back(
        {"real_trace_off", "", loadVirtualCopy(DAROZO32_TRACED_MEMORY_LIBRARY, scratch, "real-off.so", "")});
    const std::string realTraceFile = (scratch / "real.trace").string();
    variants.push_back({"real_trace_to_file", realTraceFile,
                        loadVirtualCopy(DAROZO32_TRACED_MEMORY_LIBRARY, scratch, "real-file.so", realTraceFile)});

    for (const auto& variant : variants) {
        benchmark::RegisterBenchmark(("raw_read_board/" + variant.name).c_str(), rawRead, &variant);
        benchmark::RegisterBenchmark(("raw_write_no_device/" + variant.name).c_str(), rawWriteElsewhere, &variant);
        benchmark::RegisterBenchmark(("stream_read_24/" + variant.name).c_str(), streamedRead24, &variant)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("stream_write_16/" + variant.name).c_str(), streamedWrite16, &variant)
            ->Unit(benchmark::kMicrosecond);
    }

    reportBytesPerAccess();
    decodeText = mixedTrace(decodeAccesses);
    if (!decodeOut.empty())
        std::ofstream(decodeOut, std::ios::binary) << decodeText;
    benchmark::RegisterBenchmark("decode_to_text", decode, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("decode_to_json", decode, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("decode_to_vcd", decodeToVcd)->Unit(benchmark::kMillisecond);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Written out now, so that nothing is left for the exit.
    for (const auto& variant : variants) {
        variant.copy.portSet(static_cast<std::int16_t>(virtualBase));
        variant.copy.reset();
    }
    std::filesystem::remove_all(scratch);
    if (!memory.empty())
        std::filesystem::remove_all(memory);
    return 0;
}
