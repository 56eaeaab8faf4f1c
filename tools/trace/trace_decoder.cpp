#include "trace/trace_decoder.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <unordered_map>

#include "address_counter.hpp"
#include "board/board_layout.hpp"
#include "board/board_state.hpp"
#include "base/input_limits.hpp"
#include "trace_format.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace {

namespace format = virt::trace;
namespace kinds = virt::trace::kinds;
namespace keys = virt::trace::keys;
using ports::isBoardCall;
using ports::isTransfer;
using ports::PortCall;
using Operation = TraceOperation;
using Type = TraceOperation::Type;
using common::quoted;

constexpr std::size_t none = static_cast<std::size_t>(-1);

std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

std::optional<std::uint64_t> decimalField(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> signedField(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> hexField(std::string_view text)
{
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<PortCall> callNamed(std::string_view name)
{
    const auto& names = ports::portCallNames;
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end())
        return std::nullopt;
    return static_cast<PortCall>(found - names.begin());
}

// The value of `key` in an arguments field; `program` and `error` run to
// the end.
std::optional<std::string_view> argument(std::string_view arguments, std::string_view key)
{
    std::size_t at = 0;
    while (at < arguments.size()) {
        const std::size_t end = std::min(arguments.find(' ', at), arguments.size());
        const std::string_view word = arguments.substr(at, end - at);
        if (word.size() > key.size() && word.substr(0, key.size()) == key && word[key.size()] == '=') {
            if (key == keys::program || key == keys::error)
                return arguments.substr(at + key.size() + 1);
            return word.substr(key.size() + 1);
        }
        at = end + 1;
    }
    return std::nullopt;
}

// An empty port bus: the decoder follows the library's selection rule,
// not its port traffic.
struct NoPorts {
    static std::uint16_t inWord(std::uint16_t) { return 0; }
    static void outWord(std::uint16_t, std::uint16_t) {}
};

// One process's view, from its begin record to its cut record.
struct Session {
    std::uint64_t pid = 0;
    bool open = false;
    std::uint64_t nextSeq = 1;
    std::uint64_t lastTime = 0;
    std::uint64_t boardNs = 0; // the virtual board's own work so far, kept out of the host's time
    std::uint16_t base = 0;
    board::BoardState library;
    model::AddressCounter board; // all the decoder follows of the board
    bool registerKnown = false; // after an address write, until a reset
    std::uint64_t callSeq = 0;
    PortCall callFunction{};
    std::size_t lastOperation = none;
    std::size_t block = none;
    std::size_t unusedAddress = none; // an address load no word has used yet
    bool wrapNext = false;            // the open block's last word was at 0x3FFF
    std::uint16_t firstHalf = 0;      // of the 24-bit word under way
};

// The pids are the trace's own: a hash seeded afresh on each run is one that
// no trace can aim at, so that finding a session stays constant in time.
class PidHash {
public:
    PidHash() : seed_(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())) {}
    std::size_t operator()(std::uint64_t pid) const noexcept
    {
        // splitmix64's finaliser
        std::uint64_t mixed = pid ^ seed_;
        mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9u;
        mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBu;
        return static_cast<std::size_t>(mixed ^ (mixed >> 31));
    }

private:
    std::uint64_t seed_;
};

class Decoder {
public:
    explicit Decoder(const TraceDecodeOptions& options);

    void feed(std::string_view block);
    DecodedTrace finish();
    bool stopped() const { return damage_.has_value(); }

private:
    void feedLines(std::string_view block);
    void stopAt();
    void boardWork(Session& session, std::string_view arguments, std::uint64_t sinceLast);
    [[noreturn]] void damaged(const std::string& message) const { throw DamagedTrace(line_, message); }

    Session& session(std::uint64_t pid);
    Operation& emit(Session& session, Type type);
    void line(std::string_view line);
    void record(std::string_view line);
    void begin(Session& session, std::string_view arguments);
    void call(Session& session, std::string_view function, std::string_view arguments);
    void access(Session& session, bool out, std::string_view* fields);
    void dataAccess(Session& session, bool out, std::uint16_t value, std::optional<PortCall> function);
    void addressWrite(Session& session, std::uint16_t value, std::optional<PortCall> function);
    void reset(Session& session, std::optional<PortCall> function);
    void otherAccess(Session& session, bool out, bool byte, std::uint16_t port, std::uint16_t value,
                     std::optional<PortCall> function, std::uint32_t marks);
    void tell(const Session& session, TraceRecord::Kind kind);
    Operation& operationAt(std::size_t index) { return window_[index - released_]; }
    std::size_t emitted() const { return released_ + window_.size(); }
    void releaseFinished();
    void release(std::size_t upTo);
    void count(const Operation& operation);
    void checkFirstRecord(std::string_view line) const;

    const TraceDecodeOptions& options_;
    TraceRecord told_; // the record in hand, as the sink is told of it
    std::size_t line_ = 0;
    std::uint64_t read_ = 0; // the bytes of the lines before this one
    std::string partLine_;   // the start of a line, from blocks before this one
    std::uint64_t seq_ = 0;
    std::uint64_t time_ = 0;     // the record's time stamp
    std::uint64_t hostTime_ = 0; // less the board's own work before it
    std::uint64_t values_ = 0;   // the words that blocks have moved
    std::size_t operationsBefore_ = 0; // of the line in hand, which damage takes back
    std::uint64_t recordsBefore_ = 0;
    std::optional<TraceDamage> damage_;
    std::uint64_t boardTook_ = 0; // of the board record in hand
    std::unordered_map<std::uint64_t, Session, PidHash> sessions_;
    Session* lastSession_ = nullptr;
    DecodedTrace result_;
    // The operations that a record to come may still change, and the ones
    // after them: those before went to the sink (or into result_).
    std::deque<Operation> window_;
    std::size_t released_ = 0;
    std::size_t nextLook_ = firstLook;
    static constexpr std::size_t firstLook = 1024;
    // Past this many waiting, the oldest go whatever may still change them:
    // a record to come then starts a block of its own, or an address write
    // that no word used goes without its mark. Memory stays bounded whatever
    // the trace.
    static constexpr std::size_t mostWaiting = std::size_t{1} << 16;
};

Session& Decoder::session(std::uint64_t pid)
{
    if (lastSession_ != nullptr && lastSession_->pid == pid)
        return *lastSession_;
    if (const auto known = sessions_.find(pid); known != sessions_.end())
        return *(lastSession_ = &known->second);
    if (sessions_.size() == limits::traceProcesses)
        damaged("a record of process " + number(pid) + ", past " + number(limits::traceProcesses) +
                " processes: darozo trace follows at most " + number(limits::traceProcesses) + " in one trace");
    Session& created = sessions_[pid];
    created.pid = pid;
    return *(lastSession_ = &created);
}

Operation& Decoder::emit(Session& session, Type type)
{
    Operation& operation = window_.emplace_back();
    operation.type = type;
    operation.pid = session.pid;
    operation.seq = operation.lastSeq = seq_;
    operation.timeNs = hostTime_;
    operation.line = line_;
    operation.boardBase = session.base;
    session.lastOperation = emitted() - 1;
    return operation;
}

void Decoder::feed(std::string_view block)
{
    if (damage_)
        return;
    try {
        feedLines(block);
    } catch (const DamagedTrace&) {
        stopAt();
    }
}

// The line at fault makes no operation and counts as no record; decoding
// stops before it.
// Called while the damage is being handled: rethrown as it is unless the
// trace is decoded up to its damage.
void Decoder::stopAt()
{
    try {
        throw;
    } catch (const DamagedTrace& damage) {
        if (!options_.upToDamage)
            throw;
        // Operations of the line at fault have not been released yet: a line's are released after it.
        window_.erase(window_.begin() + static_cast<std::ptrdiff_t>(operationsBefore_ - released_), window_.end());
        result_.summary.records = recordsBefore_;
        damage_ = TraceDamage{damage.line(), damage.reason(), dynamic_cast<const NotATrace*>(&damage) != nullptr};
    }
}

void Decoder::feedLines(std::string_view block)
{
    while (!block.empty()) {
        operationsBefore_ = emitted();
        recordsBefore_ = result_.summary.records;
        const std::size_t end = block.find('\n');
        const std::size_t length = partLine_.size() + std::min(end, block.size());
        if (length > limits::traceLineBytes) {
            ++line_;
            // Appended piece by piece: "literal" + a temporary trips GCC 12's
            // -Wrestrict in optimised builds, here and below.
            std::string message = "more than ";
            message += number(limits::traceLineBytes);
            message += " bytes without a line end: not a trace record";
            damaged(message);
        }
        if (read_ + length + (end == std::string_view::npos ? 0 : 1) > limits::traceBytes) {
            ++line_;
            damaged("the trace goes on past " + number(limits::traceBytes) + " bytes, the most darozo trace reads");
        }
        if (end == std::string_view::npos) {
            partLine_.append(block);
            return;
        }
        std::string_view whole = block.substr(0, end);
        if (!partLine_.empty()) {
            partLine_.append(whole);
            whole = partLine_;
        }
        block.remove_prefix(end + 1);
        read_ += length + 1;
        ++line_;
        line(whole);
        partLine_.clear();
        releaseFinished();
    }
}

Decoder::Decoder(const TraceDecodeOptions& options) : options_(options)
{
    if (options.keepValues)
        result_.values = std::make_unique<TraceValues>();
}

DecodedTrace Decoder::finish()
{
    if (!damage_ && !partLine_.empty()) {
        operationsBefore_ = emitted();
        recordsBefore_ = result_.summary.records;
        try {
            ++line_;
            if (result_.summary.records == 0)
                checkFirstRecord(partLine_);
            damaged("the record is cut short: the trace ends inside it");
        } catch (const DamagedTrace&) {
            stopAt();
        }
    }
    release(emitted());
    result_.damage = damage_;
    return std::move(result_);
}

void Decoder::line(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (!line.empty() && line.front() == format::comment)
        return;
    if (result_.summary.records == 0)
        checkFirstRecord(line);
    record(line);
}

// Whatever the trace's state, its records are lines of text with their
// fields between tabs: a first line that is not one is no trace at all.
void Decoder::checkFirstRecord(std::string_view line) const
{
    if (line.find('\0') == std::string_view::npos &&
        static_cast<std::size_t>(std::count(line.begin(), line.end(), format::separator)) == format::columnCount - 1)
        return;
    std::string message = "is no trace record (a trace's records are lines of ";
    message += number(format::columnCount);
    message += " fields between tabs)";
    throw NotATrace(line_, message);
}

void Decoder::record(std::string_view line)
{
    std::string_view fields[format::columnCount];
    std::size_t count = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = line.find(format::separator, at);
        if (count == format::columnCount) {
            std::string message = "more than ";
            message += number(format::columnCount);
            message += " fields: not a trace record";
            damaged(message);
        }
        fields[count++] = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    if (count != format::columnCount)
        damaged(number(count) + " fields where a record has " + number(format::columnCount) +
                ": the record is damaged or not a trace record");

    const auto seq = decimalField(fields[format::seq]);
    const auto time = decimalField(fields[format::time]);
    const auto pid = decimalField(fields[format::process]);
    if (!seq || !time || !pid)
        damaged("the seq, time and pid fields must be decimal numbers");
    seq_ = *seq;
    time_ = *time;
    ++result_.summary.records;

    Session& current = session(*pid);
    const std::string_view kind = fields[format::kind];
    told_ = TraceRecord{};
    if (kind == kinds::begin) {
        if (seq_ != 1)
            damaged("a begin record numbered " + number(seq_) + "; it is always 1");
        hostTime_ = time_;
        begin(current, fields[format::arguments]);
        tell(current, TraceRecord::Kind::begin);
        return;
    }
    if (!current.open) {
        if (kind == kinds::cut && seq_ == 1) {
            // Nothing of this process fitted, not even its begin record.
            current.open = true;
            current.base = options_.base.value_or(0);
        } else {
            damaged("record " + number(seq_) + " of process " + number(*pid) +
                    " has no begin record before it: records are missing");
        }
    }
    if (seq_ != current.nextSeq)
        damaged("record " + number(seq_) + " of process " + number(*pid) + " where record " +
                number(current.nextSeq) + " was due: records are missing or out of order");
    if (time_ < current.lastTime)
        damaged("the time goes back from " + number(current.lastTime) + " ns to " + number(time_) + " ns");
    const std::uint64_t sinceLast = time_ - current.lastTime;
    if (kind == kinds::board)
        boardWork(current, fields[format::arguments], sinceLast);
    current.nextSeq = seq_ + 1;
    current.lastTime = time_;
    hostTime_ = time_ - current.boardNs;

    if (kind == kinds::board) {
        Operation& operation = emit(current, Type::board);
        operation.detail = std::string(argument(fields[format::arguments], keys::work).value_or("?"));
        operation.tookNs = boardTook_;
        tell(current, TraceRecord::Kind::board);
    } else if (kind == kinds::call) {
        call(current, fields[format::function], fields[format::arguments]);
        tell(current, TraceRecord::Kind::call);
    } else if (kind == kinds::in || kind == kinds::out) {
        access(current, kind == kinds::out, fields);
        tell(current, TraceRecord::Kind::access);
    } else if (kind == kinds::cut) {
        Operation& operation = emit(current, Type::cut);
        const auto limit = argument(fields[format::arguments], keys::limit);
        operation.detail = limit ? std::string(*limit) : std::string("?");
        if (const auto error = argument(fields[format::arguments], keys::error))
            operation.error = std::string(*error);
        current.open = false;
        // Nothing of this process comes after it to change what it began.
        current.block = none;
        current.unusedAddress = none;
        ++result_.summary.cuts;
        tell(current, TraceRecord::Kind::cut);
    } else {
        damaged("unknown record kind " + quoted(kind));
    }
}

// The board's work took place between the record before and this one: more
// than that time is no record the virtual board wrote, and is kept to it.
void Decoder::boardWork(Session& session, std::string_view arguments, std::uint64_t sinceLast)
{
    const auto work = argument(arguments, keys::work);
    const auto took = argument(arguments, keys::took);
    const auto nanoseconds = took ? decimalField(*took) : std::nullopt;
    if (!work || !nanoseconds)
        damaged("a board record without its work and its time in ns");
    boardTook_ = std::min(*nanoseconds, sinceLast);
    session.boardNs += boardTook_;
    result_.summary.boardWorkNs += boardTook_;
}

void Decoder::tell(const Session& session, TraceRecord::Kind kind)
{
    if (options_.records == nullptr)
        return;
    told_.kind = kind;
    told_.pid = session.pid;
    told_.timeNs = hostTime_;
    if (session.registerKnown)
        told_.addressRegister = session.board.value();
    try {
        options_.records->record(told_);
    } catch (const RefusedRecord& refused) {
        damaged(refused.what());
    }
}

void Decoder::begin(Session& session, std::string_view arguments)
{
    const auto version = argument(arguments, keys::format);
    const auto versionNumber = version ? decimalField(*version) : std::nullopt;
    if (!versionNumber)
        damaged("the begin record does not say its format");
    if (*versionNumber > format::formatVersion)
        damaged("format " + number(*versionNumber) + " is newer than this reader's (" +
                number(format::formatVersion) + ")");
    std::optional<std::uint64_t> base;
    if (options_.base)
        base = *options_.base;
    else if (const auto written = argument(arguments, keys::base))
        base = hexField(*written);
    if (!base || *base > 0xFFFF)
        damaged("the begin record does not say where the board sits: give --base");

    // A forked child starts with its parent's library and board registers;
    // the parent's records up to the fork come before the child's.
    const auto parentText = argument(arguments, keys::parent);
    const Session* parent = nullptr;
    if (parentText) {
        const auto parentPid = decimalField(*parentText);
        if (!parentPid)
            damaged("parent " + quoted(*parentText) + " is not a process id");
        if (const auto known = sessions_.find(*parentPid); known != sessions_.end() && known->second.open)
            parent = &known->second;
    }
    const std::uint64_t pid = session.pid;
    session = Session{};
    session.pid = pid;
    if (parent != nullptr) {
        session.library = parent->library;
        session.board = parent->board;
        session.firstHalf = parent->firstHalf;
        session.registerKnown = parent->registerKnown;
    }
    session.open = true;
    session.nextSeq = 2;
    session.lastTime = time_;
    session.base = static_cast<std::uint16_t>(*base);
    ++result_.summary.processes;

    Operation& operation = emit(session, Type::begin);
    operation.value = session.base;
    const auto program = argument(arguments, keys::program);
    const auto started = argument(arguments, keys::started);
    operation.detail = std::string(program.value_or("?"));
    operation.started = std::string(started.value_or("?"));
    operation.realBoard = argument(arguments, keys::board) == format::boards::real;
    if (operation.realBoard)
        ++result_.summary.realBoardProcesses;
}

void Decoder::call(Session& session, std::string_view function, std::string_view arguments)
{
    const auto called = callNamed(function);
    if (!called || !isBoardCall(*called))
        damaged(quoted(function) + " is not a board function");
    session.block = none;
    session.wrapNext = false;
    session.callSeq = seq_;
    session.callFunction = *called;

    Operation& operation = emit(session, Type::call);
    operation.function = called;
    told_.function = called;
    const auto need = [&](std::string_view key, bool isHex) -> std::int64_t {
        const auto text = argument(arguments, key);
        if (!text)
            damaged(std::string(function) + " without its " + std::string(key));
        // A host passes 16-bit arguments: anything else is no record the
        // virtual board wrote.
        std::optional<std::int64_t> value;
        if (!isHex) {
            using Limits = std::numeric_limits<std::int16_t>;
            if (const auto signedValue = signedField(*text);
                signedValue && *signedValue >= Limits::min() && *signedValue <= Limits::max())
                value = signedValue;
        } else if (const auto unsignedValue = hexField(*text); unsignedValue && *unsignedValue <= 0xFFFF) {
            value = static_cast<std::int64_t>(*unsignedValue);
        }
        if (!value)
            damaged(std::string(function) + ": " + std::string(key) + " " + quoted(*text) + " is not a number");
        return *value;
    };
    const bool selected = session.library.selected();
    if (*called == PortCall::VexaPortSet) {
        const auto base = static_cast<std::int16_t>(need(keys::base, true));
        operation.first = base;
        board::selectBoard(session.library, base);
        if (session.library.selected() && static_cast<std::uint16_t>(base) != session.base)
            operation.mark(TraceMark::boardElsewhere);
    } else if (*called == PortCall::VexaReset) {
        if (!selected)
            operation.mark(TraceMark::noBoardSelected);
        NoPorts noPorts;
        board::resetBoard(session.library, noPorts);
    } else {
        operation.first = static_cast<std::int16_t>(need(keys::address, true));
        operation.second = static_cast<std::int16_t>(need(keys::count, false));
        operation.nullBuffer = argument(arguments, keys::buffer) == format::nullBuffer;
        if (!selected)
            operation.mark(TraceMark::noBoardSelected);
    }
}

void Decoder::access(Session& session, bool out, std::string_view* fields)
{
    const std::string_view width = fields[format::width];
    if (width != "8" && width != "16")
        damaged("width " + quoted(width) + ": an access is 8 or 16 bits wide");
    const bool byte = width == "8";
    const auto port = hexField(fields[format::port]);
    const auto value = hexField(fields[format::value]);
    if (!port || *port > 0xFFFF)
        damaged("port " + quoted(fields[format::port]) + " is not a port number");
    if (!value || *value > (byte ? 0xFFu : 0xFFFFu))
        damaged("value " + quoted(fields[format::value]) + " is not a " + (byte ? "byte" : "word") +
                " in hex");

    // Which export made it: the board call in progress, or a raw port function.
    const std::string_view callField = fields[format::call];
    const std::string_view functionField = fields[format::function];
    std::optional<PortCall> function;
    if (functionField != format::absent) {
        function = callNamed(functionField);
        if (!function)
            damaged(quoted(functionField) + " is not one of the library's functions");
    }
    const bool boardCall = callField != format::absent;
    if (boardCall) {
        const auto callSeq = decimalField(callField);
        if (!callSeq)
            damaged("call " + quoted(callField) + " is not a record number");
        if (*callSeq != session.callSeq || session.callSeq == 0 || function != session.callFunction)
            damaged("the access belongs to call " + number(*callSeq) + " " + std::string(functionField) +
                    ", which is not this process's call in progress");
    } else if (function && isBoardCall(*function)) {
        damaged("an access made by " + std::string(functionField) + " without its call record");
    }

    ++result_.summary.accesses;
    const auto portNumber = static_cast<std::uint16_t>(*port);
    const auto word = static_cast<std::uint16_t>(*value);
    told_.function = function;
    told_.out = out;
    told_.byte = byte;
    told_.port = portNumber;
    told_.value = word;
    const std::uint32_t offset = static_cast<std::uint16_t>(portNumber - session.base);
    const bool onBoard = offset < board::registerPorts;
    std::uint32_t marks = 0;
    const auto mark = [&](TraceMark which) { marks |= 1u << static_cast<unsigned>(which); };
    if (onBoard && !boardCall && !session.library.selected())
        mark(TraceMark::noBoardSelected);

    const auto at = static_cast<std::uint16_t>(offset);
    if (onBoard && !byte && at == board::dataRegisterOffset)
        dataAccess(session, out, word, function);
    else if (onBoard && !byte && at == board::addressRegisterOffset && out)
        addressWrite(session, word, function);
    else if (onBoard && !byte && at == board::resetRegisterOffset && out)
        reset(session, function);
    else {
        if (onBoard && byte)
            mark(TraceMark::byteAccess);
        // Nothing answers off the board, between its registers, or when
        // the reset register is read.
        else if (!out && (!onBoard || at != board::addressRegisterOffset))
            mark(TraceMark::noDevice);
        otherAccess(session, out, byte, portNumber, word, function, marks);
        return;
    }
    operationAt(session.lastOperation).marks |= marks;
}

void Decoder::dataAccess(Session& session, bool out, std::uint16_t value, std::optional<PortCall> function)
{
    const std::uint16_t before = session.board.value();
    const bool wide = (before & board::wideFormatFlag) == 0;
    const bool continues = session.block != none && session.block == session.lastOperation;
    if (continues && session.wrapNext)
        operationAt(session.block).mark(TraceMark::wrap);
    session.wrapNext = false;

    bool extend = false;
    if (continues) {
        const Operation& open = operationAt(session.block);
        extend = open.write == out && open.wide == wide && open.function == function;
    }
    if (!extend) {
        Operation& block = emit(session, Type::block);
        block.write = out;
        block.wide = wide;
        block.firstWord = before & board::wordAddressMask;
        block.function = function;
        session.block = session.lastOperation;
        if (session.unusedAddress != none) {
            ++result_.summary.flows[wide][out].cycles;
            session.unusedAddress = none;
        }
    }
    Operation& block = operationAt(session.block);
    block.lastSeq = seq_;
    ++block.cycles;
    ++result_.summary.flows[wide][out].cycles;

    const bool firstHalf = wide && !session.board.secondHalf();
    session.board.transfer();
    if (firstHalf) {
        session.firstHalf = value;
        block.halfValue = value;
    }
    if (session.board.value() != before) {
        const std::uint32_t word =
            wide ? (std::uint32_t{session.firstHalf} << 8 | (value & 0xFFu)) : std::uint32_t{value};
        if (block.words < Operation::keptValues)
            block.firstValues[block.words] = word;
        block.lastValues[block.words % Operation::keptValues] = word;
        if (result_.values) {
            // Another process's block may have moved words since this one's last.
            auto& runs = block.valueRuns;
            if (runs.empty() || runs.back().first + runs.back().count != values_)
                runs.push_back({values_, 0});
            ++runs.back().count;
            result_.values->add(word);
        }
        ++values_;
        ++block.words;
        ++result_.summary.flows[wide][out].words;
        session.wrapNext = (before & board::wordAddressMask) == board::lastWordAddress;
    }
    block.halfWord = session.board.secondHalf();
}

void Decoder::addressWrite(Session& session, std::uint16_t value, std::optional<PortCall> function)
{
    ++result_.summary.addressWrites;
    if (session.unusedAddress != none) {
        Operation& unused = operationAt(session.unusedAddress);
        if (!unused.has(TraceMark::unneededAddressWrite)) {
            unused.mark(TraceMark::unneededAddressWrite);
            unused.replacedBy = seq_;
        }
    }
    Operation& operation = emit(session, Type::address);
    operation.value = value;
    operation.function = function;
    if (session.board.secondHalf())
        operation.mark(TraceMark::splitWord);
    else if (session.registerKnown && session.board.value() == value) {
        operation.mark(TraceMark::unneededAddressWrite);
        operation.heldValue = value;
    }
    session.board.load(value);
    session.registerKnown = true;
    session.unusedAddress = session.lastOperation;
    session.block = none;
    session.wrapNext = false;
}

void Decoder::reset(Session& session, std::optional<PortCall> function)
{
    ++result_.summary.resets;
    if (session.unusedAddress != none) {
        Operation& unused = operationAt(session.unusedAddress);
        if (!unused.has(TraceMark::unneededAddressWrite)) {
            unused.mark(TraceMark::unneededAddressWrite);
            unused.replacedBy = seq_;
        }
    }
    Operation& operation = emit(session, Type::reset);
    operation.function = function;
    if (session.board.secondHalf())
        operation.mark(TraceMark::splitWord);
    session.board.reset();
    // What a reset leaves in the address register is the board's business.
    session.registerKnown = false;
    session.unusedAddress = none;
    session.block = none;
    session.wrapNext = false;
}

void Decoder::otherAccess(Session& session, bool out, bool byte, std::uint16_t port, std::uint16_t value,
                          std::optional<PortCall> function, std::uint32_t marks)
{
    ++result_.summary.otherAccesses;
    if (session.lastOperation != none && session.lastOperation == emitted() - 1) {
        Operation& last = operationAt(session.lastOperation);
        if (last.type == Type::access && last.out == out && last.byte == byte && last.port == port &&
            last.value == value && last.function == function && last.marks == marks) {
            ++last.repeat;
            last.lastSeq = seq_;
            return;
        }
    }
    Operation& operation = emit(session, Type::access);
    operation.out = out;
    operation.byte = byte;
    operation.port = port;
    operation.value = value;
    operation.function = function;
    operation.marks = marks;
    session.block = none;
    session.wrapNext = false;
}

void Decoder::count(const Operation& operation)
{
    auto& summary = result_.summary;
    for (unsigned mark = 0; mark < static_cast<unsigned>(TraceMark::count); ++mark) {
        if (operation.has(static_cast<TraceMark>(mark)))
            summary.marks[mark] += operation.type == Type::access ? operation.repeat : 1;
    }
    if (operation.type == Type::address && operation.has(TraceMark::unneededAddressWrite))
        ++summary.unneededAddressWrites;
}

// What a record to come may change: a process's block while it can go on,
// its address load until a word uses it, and the last operation of all,
// which a repeated access joins.
void Decoder::releaseFinished()
{
    if (window_.size() < nextLook_)
        return;
    std::size_t oldest = emitted() - 1;
    for (const auto& [pid, session] : sessions_) {
        if (session.block != none && session.block == session.lastOperation)
            oldest = std::min(oldest, session.block);
        if (session.unusedAddress != none)
            oldest = std::min(oldest, session.unusedAddress);
    }
    if (emitted() - oldest > mostWaiting) {
        oldest = emitted() - mostWaiting / 2;
        for (auto& [pid, session] : sessions_) {
            if (session.block != none && session.block < oldest)
                session.block = none;
            if (session.unusedAddress != none && session.unusedAddress < oldest)
                session.unusedAddress = none;
        }
    }
    release(oldest);
    nextLook_ = std::min(mostWaiting + 1, std::max(firstLook, 2 * window_.size()));
}

void Decoder::release(std::size_t upTo)
{
    while (released_ < upTo) {
        Operation& operation = window_.front();
        count(operation);
        if (options_.operations != nullptr)
            options_.operations->operation(operation, result_.values.get());
        else
            result_.operations.push_back(std::move(operation));
        window_.pop_front();
        ++released_;
    }
}

} // namespace

DamagedTrace::DamagedTrace(std::size_t line, const std::string& message)
    : std::runtime_error("line " + std::to_string(line) + ": " + message), line_(line), reason_(message)
{
}

struct TraceReader::State {
    explicit State(const TraceDecodeOptions& given) : options(given), decoder(options) {}
    TraceDecodeOptions options;
    Decoder decoder;
};

TraceReader::TraceReader(const TraceDecodeOptions& options) : state_(std::make_unique<State>(options)) {}

TraceReader::~TraceReader() = default;

void TraceReader::feed(std::string_view block)
{
    state_->decoder.feed(block);
}

DecodedTrace TraceReader::finish()
{
    return state_->decoder.finish();
}

bool TraceReader::stopped() const
{
    return state_->decoder.stopped();
}

DecodedTrace decodeTrace(std::string_view text, const TraceDecodeOptions& options)
{
    TraceReader reader(options);
    reader.feed(text);
    return reader.finish();
}

} // namespace darozo::tool
