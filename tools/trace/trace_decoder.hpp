#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "ports/call_note.hpp"

// Reading a bus trace of the virtual board (virtual/trace_format.hpp) back
// as board operations: what `darozo trace` prints (trace_text.hpp,
// trace_json.hpp).
namespace darozo::tool {

// A record that a TraceRecordSink cannot take; the message says why.
class RefusedRecord : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One record as the decoder follows it, for a reader of every access rather
// than of the operations (trace_vcd.hpp).
struct TraceRecord {
    enum class Kind : std::uint8_t { begin, call, access, cut, board };
    Kind kind{};
    std::uint64_t pid = 0;
    // The host's time: the record's time stamp less the virtual board's own
    // work before it in its process (board records).
    std::uint64_t timeNs = 0;
    // call: the export called; access: the one that made it, if any.
    std::optional<ports::PortCall> function;
    // access
    bool out = false;
    bool byte = false;
    std::uint16_t port = 0;
    std::uint16_t value = 0;
    // The board's address register after the record, as far as the trace
    // tells: none before the first address write and after a reset.
    std::optional<std::uint16_t> addressRegister;
};

class TraceRecordSink {
public:
    // May throw RefusedRecord, which the decoder turns into a DamagedTrace
    // that names the record's line.
    virtual void record(const TraceRecord& record) = 0;

protected:
    ~TraceRecordSink() = default;
};

class TraceValues;
struct TraceOperation;

// Told of each operation once no record to come can change it, in the
// order they began: so that a view need not wait for the whole trace.
class TraceOperationSink {
public:
    // `values`: the trace's, if kept.
    virtual void operation(const TraceOperation& operation, const TraceValues* values) = 0;

protected:
    ~TraceOperationSink() = default;
};

struct TraceDecodeOptions {
    // Where the board sits, for every process; otherwise each process's
    // begin record says.
    std::optional<std::uint16_t> base;
    // Every word of every block, in DecodedTrace::values; without them, the
    // first and last few of each block alone.
    bool keepValues = true;
    // Told of every record in the trace's order, once it is decoded.
    TraceRecordSink* records = nullptr;
    // Told of the operations, which DecodedTrace::operations then leaves out.
    TraceOperationSink* operations = nullptr;
    // A damaged trace is decoded up to the damage, which DecodedTrace::damage
    // then names, instead of refused with DamagedTrace.
    bool upToDamage = false;
};

// A trace that is not whole: a record cut short, missing, out of order or
// malformed; or one past the decoder's limits (input_limits.hpp): a line too
// long, too many processes, too much in all. The message names the line.
class DamagedTrace : public std::runtime_error {
public:
    DamagedTrace(std::size_t line, const std::string& message);
    std::size_t line() const { return line_; }
    const std::string& reason() const { return reason_; }

private:
    std::size_t line_;
    std::string reason_;
};

// Input whose first record is no trace record at all (a state file, a text
// of another kind): not a bus trace, rather than a damaged one.
class NotATrace : public DamagedTrace {
public:
    using DamagedTrace::DamagedTrace;
};

// What a reviewer should look at.
enum class TraceMark : unsigned {
    unneededAddressWrite, // the address register already held it, or it was replaced before any word moved
    byteAccess,           // a byte access to one of the board's word registers
    wrap,                 // a transfer that runs on past word address 0x3FFF
    noDevice,             // a read of a port that nothing answers
    noBoardSelected,      // a board register access or a board call while the host had no board selected
    boardElsewhere,       // the host selected a base where the board does not sit
    splitWord,            // an address write or reset between the two halves of a 24-bit word
    count
};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(TraceMark::count)> traceMarkNames{
    "unneeded-address-write", "byte-access", "wrap", "no-device", "no-board-selected", "board-elsewhere", "split-word",
};

struct TraceOperation {
    enum class Type : std::uint8_t {
        begin,   // a process starts tracing
        call,    // a board function, with its arguments
        address, // an address register load
        block,   // words moved through the data register
        reset,   // a reset register write
        access,  // any other port access (repeated ones counted once)
        cut,     // the rest of this process's records are not in the trace
        board,   // the virtual board's own work, not the host's time
    };

    Type type{};
    std::uint64_t pid = 0;
    std::uint64_t seq = 0;     // the first record
    std::uint64_t lastSeq = 0; // the last record
    std::uint64_t timeNs = 0; // the host's time, as TraceRecord::timeNs
    std::size_t line = 0;
    std::uint16_t boardBase = 0; // where this process's board sits

    // The export that made the accesses (or, for a call, the one called).
    std::optional<ports::PortCall> function;

    // call: the arguments as the host passed them
    std::int32_t first = 0;
    std::int32_t second = 0;
    bool nullBuffer = false;

    // begin: the board's base. address: the value written. access: the port's value.
    std::uint16_t value = 0;

    // block
    bool write = false;
    bool wide = false;
    std::uint16_t firstWord = 0;
    std::uint32_t words = 0;
    std::uint32_t cycles = 0;
    bool halfWord = false; // ends after the first half of a 24-bit word
    // The words' values, a 24-bit word's two halves as one, as the board's
    // memory holds it: the first few here, and a ring of the last few (the
    // last word at (words - 1) % keptValues); all of them in
    // DecodedTrace::values, when kept, in these runs (more than one where
    // another process's block moved words in between).
    static constexpr std::size_t keptValues = 4;
    std::array<std::uint32_t, keptValues> firstValues{};
    std::array<std::uint32_t, keptValues> lastValues{};
    struct ValueRun {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
    };
    std::vector<ValueRun> valueRuns;
    std::uint16_t halfValue = 0; // halfWord: the first half that crossed

    // access
    bool out = false;
    bool byte = false;
    std::uint16_t port = 0;
    std::uint32_t repeat = 1;

    // begin: the program and when it started; cut: the limit, and the
    // system's reason if it refused the file; board: the work
    std::string detail;
    std::string started;
    std::string error;

    // board: how long the work took, in nanoseconds
    std::uint64_t tookNs = 0;
    // begin: the real board answered, through the traced library
    bool realBoard = false;

    std::uint32_t marks = 0;
    // What the marks refer to: the seq that replaced an unused address write,
    // or the value the address register already held.
    std::uint64_t replacedBy = 0;
    std::uint16_t heldValue = 0;

    bool has(TraceMark mark) const { return (marks >> static_cast<unsigned>(mark) & 1u) != 0; }
    void mark(TraceMark mark) { marks |= 1u << static_cast<unsigned>(mark); }
};

struct TraceSummary {
    struct Flow {
        std::uint64_t words = 0;
        std::uint64_t cycles = 0; // data register accesses, and the address writes that set them up
    };
    std::uint64_t processes = 0;
    std::uint64_t records = 0;
    std::uint64_t accesses = 0;
    std::array<std::array<Flow, 2>, 2> flows{}; // [wide][write]
    std::uint64_t addressWrites = 0;
    std::uint64_t unneededAddressWrites = 0;
    std::uint64_t resets = 0;
    std::uint64_t otherAccesses = 0;
    std::uint64_t cuts = 0;
    std::uint64_t boardWorkNs = 0; // the virtual board's own work, in all processes
    // Processes that traced the real board: their trace holds the accesses
    // made through the library alone, not a host's own IN and OUT.
    std::uint64_t realBoardProcesses = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(TraceMark::count)> marks{};
};

// The values of the words that the trace's blocks moved, each block's one
// after another in the order they moved. On the disk rather than in memory,
// which they would fill in a long trace.
class TraceValues {
public:
    TraceValues() : file_("the words' values") {}
    void add(std::uint32_t value) { file_.append(&value, sizeof value); }
    std::uint64_t count() const { return file_.size() / sizeof(std::uint32_t); }
    // `count` values from the `first`th on, all of them stored.
    void read(std::uint64_t first, std::uint32_t* values, std::size_t count) const
    {
        file_.read(first * sizeof(std::uint32_t), values, count * sizeof(std::uint32_t));
    }

private:
    mutable ScratchFile file_;
};

// Where a trace decoded up to its damage stopped, and why.
struct TraceDamage {
    std::size_t line = 0;
    std::string message; // as DamagedTrace gives it, without the line
    bool notATrace = false; // its first record is no trace record at all (NotATrace)
};

struct DecodedTrace {
    std::vector<TraceOperation> operations;
    TraceSummary summary;
    std::unique_ptr<TraceValues> values; // if kept (TraceDecodeOptions::keepValues)
    std::optional<TraceDamage> damage; // with TraceDecodeOptions::upToDamage
};

// Decodes a trace as it arrives, in blocks of any size, keeping no more of
// its text than the start of a line; feed and finish throw DamagedTrace.
class TraceReader {
public:
    explicit TraceReader(const TraceDecodeOptions& options = {});
    ~TraceReader();
    TraceReader(const TraceReader&) = delete;
    TraceReader& operator=(const TraceReader&) = delete;

    void feed(std::string_view block);
    DecodedTrace finish();

    // With TraceDecodeOptions::upToDamage: whether it has stopped at damage,
    // so that the rest need not be read.
    bool stopped() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A whole trace at once. Throws DamagedTrace.
DecodedTrace decodeTrace(std::string_view text, const TraceDecodeOptions& options = {});

} // namespace darozo::tool
