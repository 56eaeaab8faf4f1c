#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "file_tree.hpp"
#endif

#include "bus_trace.hpp"
#include "child_process.hpp"
#include "folder.hpp"
#include "scratch_directory.hpp"
#include "trace/trace_decoder.hpp"
#include "trace/trace_text.hpp"
#include "trace_format.hpp"

using darozo::ports::CallNote;
using darozo::ports::PortCall;
using darozo::tool::decodeTrace;
using darozo::tool::DecodedTrace;
using darozo::tool::TraceMark;
using darozo::tool::TraceOperation;
using darozo::portio::Access;
using darozo::virt::BusTrace;
using darozo::virt::TraceSettings;
using darozo::portio::Width;
namespace format = darozo::virt::trace;

namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = text.find(separator, at);
        parts.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos)
            return parts;
        at = end + 1;
    }
}

// The records of a trace, each split into its fields; but for the board's
// own work, whose records fall where the buffer happens to go out.
std::vector<std::vector<std::string>> records(const std::string& text)
{
    std::vector<std::vector<std::string>> result;
    for (const auto& line : split(text, '\n')) {
        if (line.empty() || line.front() == format::comment)
            continue;
        auto fields = split(line, format::separator);
        if (fields.size() <= format::kind || fields[format::kind] != format::kinds::board)
            result.push_back(std::move(fields));
    }
    return result;
}

// What differs from run to run: times, the board's own work's too, process
// ids, the program's path and the start time. Processes are numbered 1000, 1001, ... as they appear.
std::string normalised(const std::string& trace)
{
    std::map<std::string, int> processes;
    std::string result;
    for (const auto& line : split(trace, '\n')) {
        if (line.empty() || line.front() == format::comment) {
            if (!line.empty())
                result += line + "\n";
            continue;
        }
        auto fields = split(line, format::separator);
        if (fields.size() != format::columnCount) {
            ADD_FAILURE() << "not a record: " << line;
            continue;
        }
        fields[format::time] = "0";
        const auto known = processes.try_emplace(fields[format::process], 1000 + static_cast<int>(processes.size()));
        fields[format::process] = std::to_string(known.first->second);
        if (fields[format::kind] == format::kinds::board) {
            auto& arguments = fields[format::arguments];
            arguments = arguments.substr(0, arguments.find(" ns=")) + " ns=0";
        }
        if (fields[format::kind] == format::kinds::begin) {
            auto& arguments = fields[format::arguments];
            const auto started = arguments.find(" started=");
            arguments = arguments.substr(0, started) + " started=2000-01-01T00:00:00.000Z program=trace_host";
        }
        for (std::size_t field = 0; field < fields.size(); ++field)
            result += fields[field] + (field + 1 < fields.size() ? "\t" : "\n");
    }
    return result;
}

// Compares with a file of tests/trace; DAROZO32_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const std::string& name, const std::string& actual)
{
    const std::filesystem::path golden = std::filesystem::path(TRACE_GOLDEN_DIR) / name;
    if (const char* update = std::getenv("DAROZO32_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
        std::ofstream(golden, std::ios::binary) << actual;
        return;
    }
    const std::string expected = readFile(golden);
    if (expected == actual)
        return;
    const auto expectedLines = split(expected, '\n');
    const auto actualLines = split(actual, '\n');
    std::size_t line = 0;
    while (line < expectedLines.size() && line < actualLines.size() && expectedLines[line] == actualLines[line])
        ++line;
    ADD_FAILURE() << name << " differs first at line " << line + 1 << ":\n  expected: "
                  << (line < expectedLines.size() ? expectedLines[line] : "(end)")
                  << "\n  actual:   " << (line < actualLines.size() ? actualLines[line] : "(end)")
                  << "\n(DAROZO32_UPDATE_GOLDEN=1 rewrites the file from this run)";
}

std::uint64_t markCount(const DecodedTrace& trace, TraceMark mark)
{
    return trace.summary.marks[static_cast<std::size_t>(mark)];
}

// Host programs on the virtual library, tracing to a file of the test's own.
class HostTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        setEnvironment("DAROZO32_VIRTUAL_STATE", (directory / "board.state").string());
        setEnvironment("DAROZO32_VIRTUAL_BASE", "");
        setEnvironment(format::pathVariable, tracePath().string());
        setEnvironment(format::limitVariable, "");
    }
    void TearDown() override
    {
        setEnvironment(format::pathVariable, "");
        setEnvironment(format::limitVariable, "");
    }

    std::filesystem::path tracePath() const { return directory / "bus.trace"; }

    static int host(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), TRACE_HOST_PROGRAM);
        return runToEnd(arguments);
    }

    std::string trace() const { return readFile(tracePath()); }

    ScratchDirectory directory{"darozo32-trace-"};
};

TEST_F(HostTrace, EveryFunctionRecordsAndDecodesAsTheGoldenFilesSay)
{
    ASSERT_EQ(host({"every", "0x300"}), 0);
    const std::string recorded = normalised(trace());
    expectGolden("every.trace", recorded);
    expectGolden("every.decoded.txt", darozo::tool::traceText(decodeTrace(recorded)));
}

// Each mark, counted by hand from what the host does (see trace_host.c).
struct MarkCase {
    TraceMark mark;
    std::uint64_t count;
};

TEST_F(HostTrace, EachMarkShowsWhereTheHostEarnedIt)
{
    ASSERT_EQ(host({"marks", "0x300"}), 0);
    const std::string recorded = normalised(trace());
    expectGolden("marks.trace", recorded);
    const DecodedTrace decoded = decodeTrace(recorded);
    expectGolden("marks.decoded.txt", darozo::tool::traceText(decoded));
    const MarkCase expected[] = {
        {TraceMark::unneededAddressWrite, 2}, // replaced before use; already held
        {TraceMark::byteAccess, 1},
        {TraceMark::wrap, 1},
        {TraceMark::noDevice, 2},        // 0x378, and the board that is not at 0x280
        {TraceMark::noBoardSelected, 3}, // a transfer, a raw address write, the second reset
        {TraceMark::boardElsewhere, 1},
        {TraceMark::splitWord, 1},
    };
    for (const auto& [mark, count] : expected)
        EXPECT_EQ(markCount(decoded, mark), count) << darozo::tool::traceMarkNames[static_cast<std::size_t>(mark)];
}

TEST_F(HostTrace, StopsAtTheLimitWithACutRecord)
{
    setEnvironment(format::limitVariable, "16K");
    ASSERT_EQ(host({"stream", "0x300", "4096"}), 0);
    const std::string text = trace();
    const auto all = records(text);
    ASSERT_GE(all.size(), 2u);
    const auto& cut = all.back();
    EXPECT_EQ(cut[format::kind], format::kinds::cut);
    EXPECT_EQ(cut[format::arguments], "limit=16384");
    // Numbered as the first record left out: the one after the last kept.
    EXPECT_EQ(std::stoull(cut[format::seq]), std::stoull(all[all.size() - 2][format::seq]) + 1);
    const std::size_t cutLength = text.size() - text.rfind('\n', text.size() - 2) - 1;
    EXPECT_LE(text.size() - cutLength, 16384u);
    EXPECT_GT(text.size(), 16384u - 256u) << "the records that fit are kept";
    const DecodedTrace decoded = decodeTrace(text);
    EXPECT_EQ(decoded.summary.cuts, 1u);
    EXPECT_EQ(decoded.operations.back().type, TraceOperation::Type::cut);
}

TEST_F(HostTrace, TwoProcessesOnOneFileKeepEveryRecordWhole)
{
    constexpr int reads = 30000;
    ChildProcess one({TRACE_HOST_PROGRAM, "poll", "0x300", std::to_string(reads)});
    ChildProcess two({TRACE_HOST_PROGRAM, "poll", "0x378", std::to_string(reads)});
    ASSERT_EQ(one.wait(), 0);
    ASSERT_EQ(two.wait(), 0);
    const std::string text = trace();
    std::map<std::string, int> perProcess;
    for (const auto& fields : records(text)) {
        ASSERT_EQ(fields.size(), format::columnCount);
        ++perProcess[fields[format::process]];
    }
    ASSERT_EQ(perProcess.size(), 2u);
    for (const auto& [pid, count] : perProcess)
        EXPECT_EQ(count, reads + 1) << "process " << pid;
    // The reader checks that each process's records come whole and in order.
    const DecodedTrace decoded = decodeTrace(text);
    EXPECT_EQ(decoded.summary.processes, 2u);
    EXPECT_EQ(decoded.summary.accesses, 2u * reads);
    EXPECT_EQ(text.find(format::comment, 1), std::string::npos) << "one header line, at the start";
}

TEST_F(HostTrace, NothingIsRecordedWithoutTheVariable)
{
    setEnvironment(format::pathVariable, "");
    ASSERT_EQ(host({"every", "0x300"}), 0);
    EXPECT_FALSE(std::filesystem::exists(tracePath()));
}

TEST_F(HostTrace, AFileThatCannotBeOpenedLeavesTheHostWorking)
{
    setEnvironment(format::pathVariable, (directory / "no-such-folder" / "bus.trace").string());
    EXPECT_EQ(host({"every", "0x300"}), 0);
}

#if !defined(_WIN32)
TEST_F(HostTrace, AForkedChildTracesAsAProcessOfItsOwn)
{
    ASSERT_EQ(host({"fork", "0x300"}), 0);
    const DecodedTrace decoded = decodeTrace(trace());
    EXPECT_EQ(decoded.summary.processes, 2u);
    std::map<std::uint64_t, int> begins;
    for (const auto& operation : decoded.operations) {
        if (operation.type == TraceOperation::Type::begin)
            ++begins[operation.pid];
    }
    EXPECT_EQ(begins.size(), 2u);
    // The child's read, and the parent's write and read, nothing twice.
    EXPECT_EQ(decoded.summary.flows[false][false].words, 2u);
    EXPECT_EQ(decoded.summary.flows[false][true].words, 1u);
}
#endif

// The recorder driven directly, as the virtual library drives it.
class Recorder : public ::testing::Test {
protected:
    TraceSettings settings(std::uint64_t limit = format::defaultLimit) const
    {
        return {directory / "bus.trace", limit, 0x300};
    }
    std::string trace() const { return readFile(directory / "bus.trace"); }

    ScratchDirectory directory{"darozo32-recorder-"};
};

#if !defined(_WIN32)
// Where the trace lies ("place/bus.trace"), as another user might have
// arranged it.
struct TracePlaceCase {
    const char* name;
    std::vector<std::string> before;
    // Why it is refused ("@/" is the test's folder); nothing if it opens.
    const char* refusal;
    // The folder after a refusal.
    std::vector<std::string> after;
};

class TracePlace : public Recorder, public ::testing::WithParamInterface<TracePlaceCase> {};

TEST_P(TracePlace, IsRefusedWhereAnotherUserCouldChangeIt)
{
    plantTree(directory.path(), GetParam().before);
    const auto path = directory / "place" / "bus.trace";
    if (GetParam().refusal == nullptr) {
        {
            darozo::virt::TraceFile file(path);
            EXPECT_TRUE(file.append("added\n", 6));
        }
        EXPECT_EQ(readFile(path), "added\n");
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        return;
    }
    try {
        darozo::virt::TraceFile file(path);
        ADD_FAILURE() << "not refused";
    } catch (const darozo::common::RefusedPlace& refusal) {
        EXPECT_EQ(refusal.what(), rooted(GetParam().refusal, directory.path()));
    }
    EXPECT_EQ(treeOf(directory.path()), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TracePlace,
    ::testing::Values(
        TracePlaceCase{"the_users_own_folder", {"place/"}, nullptr, {}},
        TracePlaceCase{"a_sticky_folder", {"place/ 1777"}, nullptr, {}},
        TracePlaceCase{"a_link_at_the_trace",
                       {"place/", "victim = precious", "place/bus.trace -> ../victim"},
                       "the trace file @/place/bus.trace is a symbolic link; refused",
                       {"place/", "place/bus.trace -> ../victim", "victim = precious"}},
        TracePlaceCase{"a_link_at_the_trace_to_no_file",
                       {"place/", "place/bus.trace -> ../made"},
                       "the trace file @/place/bus.trace is a symbolic link; refused",
                       {"place/", "place/bus.trace -> ../made"}},
        TracePlaceCase{"a_folder_others_may_write",
                       {"place/ 777"},
                       "the folder @/place is writable by others and not sticky; another user could replace the bus"
                       " trace there; choose another folder with --trace or DAROZO32_VIRTUAL_TRACE",
                       {"place/"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
#endif

struct AccessCase {
    PortCall call;
    Access direction;
    Width width;
    std::uint16_t port;
    std::uint16_t value;
};

class RoundTrip : public Recorder, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(RoundTrip, ReadsBackAsTheAccessRecorded)
{
    const AccessCase access = GetParam();
    {
        BusTrace trace(settings());
        trace.beginCall({access.call, access.port, access.value});
        trace.access(access.direction, access.width, access.port, access.value);
        trace.endCall();
    }
    const DecodedTrace decoded = decodeTrace(trace());
    ASSERT_EQ(decoded.operations.size(), 2u) << trace();
    const TraceOperation& operation = decoded.operations[1];
    EXPECT_EQ(operation.type, TraceOperation::Type::access);
    EXPECT_EQ(operation.function, access.call);
    EXPECT_EQ(operation.out, access.direction == Access::out);
    EXPECT_EQ(operation.byte, access.width == Width::byte);
    EXPECT_EQ(operation.port, access.port);
    EXPECT_EQ(operation.value, access.value);
}

INSTANTIATE_TEST_SUITE_P(Table, RoundTrip,
                         ::testing::Values(AccessCase{PortCall::VexaInpb, Access::in, Width::byte, 0x0000, 0x00},
                                           AccessCase{PortCall::VexaInpb, Access::in, Width::byte, 0xFFFF, 0xFF},
                                           AccessCase{PortCall::VexaInpw, Access::in, Width::word, 0x0378, 0x8000},
                                           AccessCase{PortCall::VexaOutpb, Access::out, Width::byte, 0x0080, 0x7F},
                                           AccessCase{PortCall::VexaOutpw, Access::out, Width::word, 0xFFFE, 0xFFFF},
                                           AccessCase{PortCall::VexaOutpw, Access::out, Width::word, 0x1234, 0x0001}));

struct CallCase {
    CallNote note;
    const char* arguments;
};

class CallRoundTrip : public Recorder, public ::testing::WithParamInterface<CallCase> {};

TEST_P(CallRoundTrip, WritesTheArgumentsAndReadsThemBack)
{
    const CallNote note = GetParam().note;
    {
        BusTrace trace(settings());
        trace.beginCall(note);
        trace.endCall();
    }
    const auto all = records(trace());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1][format::kind], format::kinds::call);
    EXPECT_EQ(all[1][format::function], darozo::ports::nameOf(note.call));
    EXPECT_EQ(all[1][format::arguments], GetParam().arguments);
    const DecodedTrace decoded = decodeTrace(trace());
    const TraceOperation& operation = decoded.operations.at(1);
    EXPECT_EQ(operation.function, note.call);
    EXPECT_EQ(operation.first, note.first);
    EXPECT_EQ(operation.second, note.second);
    EXPECT_EQ(operation.nullBuffer, note.nullBuffer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallRoundTrip,
    ::testing::Values(CallCase{{PortCall::VexaPortSet, 0x300}, "base=0x0300"},
                      CallCase{{PortCall::VexaPortSet, -1}, "base=0xFFFF"},
                      CallCase{{PortCall::VexaReset}, "-"},
                      CallCase{{PortCall::VexaMemoryRead, 0x4010, 3}, "address=0x4010 count=3"},
                      CallCase{{PortCall::VexaMemoryWrite, -1, -32768}, "address=0xFFFF count=-32768"},
                      CallCase{{PortCall::VexaMemoryRead16, 0, 0, true}, "address=0x0000 count=0 buffer=null"},
                      CallCase{{PortCall::VexaMemoryWrite16, 0x3FFF, 32767}, "address=0x3FFF count=32767"}));

TEST_F(Recorder, ABoardResetPutsTheRecordsInTheFile)
{
    BusTrace trace(settings());
    trace.access(Access::out, Width::word, 0x302, 0x4000);
    EXPECT_TRUE(records(this->trace()).empty()) << "still buffered";
    trace.access(Access::out, Width::word, 0x304, 0);
    EXPECT_EQ(records(this->trace()).size(), 3u);
    // VexaReset flushes even when it makes no access (no board selected).
    trace.beginCall({PortCall::VexaReset});
    trace.endCall();
    EXPECT_EQ(records(this->trace()).size(), 4u);
}

TEST_F(Recorder, AFullBufferGoesOutWholeRecordsAtATime)
{
    BusTrace trace(settings());
    for (int access = 0; access < 5000; ++access)
        trace.access(Access::in, Width::word, 0x300, static_cast<std::uint16_t>(access));
    const std::string text = this->trace();
    ASSERT_FALSE(text.empty()) << "more than a buffer's worth was recorded";
    EXPECT_EQ(text.back(), '\n');
    EXPECT_LT(records(text).size(), 5001u) << "the rest is still buffered";
    trace.flush();
    EXPECT_EQ(records(this->trace()).size(), 5001u);
}

#if !defined(_WIN32)
// A file that the system lets grow to `bytes` alone, as a full disk does: a
// write past it falls short (RLIMIT_FSIZE, its signal ignored).
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        signalBefore_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = before_;
        capped.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~FileSizeCap()
    {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, signalBefore_);
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;

private:
    rlimit before_{};
    void (*signalBefore_)(int) = nullptr;
};

class ShortWrite : public ::testing::TestWithParam<rlim_t> {
protected:
    ScratchDirectory directory{"darozo32-short-write-"};
};

// Whatever the system takes of a write, the file ends at a whole record,
// then the cut record that says why where it fits: a reader takes all of it.
TEST_P(ShortWrite, LeavesWholeRecordsAndACutRecordThatSaysWhy)
{
    const auto path = directory / "bus.trace";
    bool flushed = true;
    {
        const FileSizeCap cap(GetParam());
        BusTrace trace({path, format::defaultLimit, 0x300});
        for (int access = 0; access < 5000; ++access)
            trace.access(Access::in, Width::word, 0x300, static_cast<std::uint16_t>(access));
        flushed = trace.flush();
    }
    EXPECT_FALSE(flushed);
    const std::string text = readFile(path);
    EXPECT_LE(text.size(), GetParam());
    if (text.empty())
        return; // not even the header fitted
    EXPECT_EQ(text.back(), '\n');
    const DecodedTrace decoded = decodeTrace(text);
    ASSERT_FALSE(decoded.operations.empty());
    EXPECT_EQ(decoded.operations.back().type, TraceOperation::Type::cut);
    EXPECT_EQ(decoded.operations.back().error, "File too large");
    EXPECT_EQ(decoded.summary.cuts, 1u);
}

// Below the header; inside the begin record; inside the first buffer, and
// the second.
INSTANTIATE_TEST_SUITE_P(Caps, ShortWrite, ::testing::Values(rlim_t{40}, rlim_t{330}, rlim_t{30000}, rlim_t{100000}));
#endif

TEST_F(Recorder, ALimitBelowTheBeginRecordKeepsOnlyTheCutRecord)
{
    {
        BusTrace trace(settings(10));
        trace.access(Access::in, Width::word, 0x300, 0);
    }
    const auto all = records(trace());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0][format::kind], format::kinds::cut);
    EXPECT_EQ(all[0][format::seq], "1");
    const DecodedTrace decoded = decodeTrace(trace());
    EXPECT_EQ(decoded.summary.cuts, 1u);
}

// Each thread's accesses carry its own call, and the records stay whole.
TEST_F(Recorder, ThreadsRecordTheirOwnCalls)
{
    constexpr int accesses = 20000;
    {
        BusTrace trace(settings());
        auto work = [&](PortCall call, std::uint16_t port) {
            for (int access = 0; access < accesses; ++access) {
                trace.beginCall({call, port});
                trace.access(Access::in, Width::word, port, 0xFFFF);
                trace.endCall();
            }
        };
        std::thread one(work, PortCall::VexaInpw, std::uint16_t{0x378});
        std::thread two(work, PortCall::VexaInpb, std::uint16_t{0x80});
        one.join();
        two.join();
    }
    const std::string text = trace();
    int mismatched = 0;
    for (const auto& fields : records(text)) {
        if (fields[format::kind] != format::kinds::in)
            continue;
        const bool first = fields[format::port] == "0x0378";
        if (fields[format::function] != (first ? "VexaInpw" : "VexaInpb"))
            ++mismatched;
    }
    EXPECT_EQ(mismatched, 0);
    EXPECT_EQ(decodeTrace(text).summary.accesses, 2u * accesses);
}

struct LimitCase {
    const char* text;
    std::optional<std::uint64_t> bytes;
};

class TraceLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TraceLimit, IsBytesWithAnOptionalBinarySuffix)
{
    EXPECT_EQ(darozo::virt::parseTraceLimit(GetParam().text), GetParam().bytes) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, TraceLimit,
                         ::testing::Values(LimitCase{"1000", 1000}, LimitCase{"64K", 65536}, LimitCase{"64k", 65536},
                                           LimitCase{"2M", 2097152}, LimitCase{"1G", 1073741824},
                                           LimitCase{"0", std::nullopt}, LimitCase{"", std::nullopt},
                                           LimitCase{"-1", std::nullopt}, LimitCase{"12Q", std::nullopt},
                                           LimitCase{"1.5M", std::nullopt}, LimitCase{"K", std::nullopt},
                                           LimitCase{"99999999999999999999", std::nullopt}));

} // namespace
