#include "trace_decoder.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "address_counter.hpp"
#include "board/board_layout.hpp"
#include "board/board_state.hpp"
#include "input_limits.hpp"
#include "trace_format.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace {

namespace format = virt::trace;
namespace kinds = virt::trace::kinds;
namespace keys = virt::trace::keys;
using ports::PortCall;
using Operation = TraceOperation;
using Type = TraceOperation::Type;
using common::escaped;
using common::quoted;

constexpr std::size_t none = static_cast<std::size_t>(-1);

std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

// "0x" and at least `digits` upper-case hex digits.
std::string hex(std::uint64_t value, int digits = 4)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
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

bool isBoardCall(PortCall call)
{
    return call >= PortCall::VexaPortSet;
}

bool isTransfer(PortCall call)
{
    return call >= PortCall::VexaMemoryRead;
}

// The value of `key` in an arguments field; `program` runs to the end.
std::optional<std::string_view> argument(std::string_view arguments, std::string_view key)
{
    std::size_t at = 0;
    while (at < arguments.size()) {
        const std::size_t end = std::min(arguments.find(' ', at), arguments.size());
        const std::string_view word = arguments.substr(at, end - at);
        if (word.size() > key.size() && word.substr(0, key.size()) == key && word[key.size()] == '=') {
            if (key == keys::program)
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
    std::uint16_t base = 0;
    board::BoardState library;
    virt::AddressCounter board; // all the decoder follows of the board
    bool registerKnown = false; // after an address write, until a reset
    std::uint64_t callSeq = 0;
    PortCall callFunction{};
    std::size_t lastOperation = none;
    std::size_t block = none;
    std::size_t unusedAddress = none; // an address load no word has used yet
    bool wrapNext = false;            // the open block's last word was at 0x3FFF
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
    explicit Decoder(const TraceDecodeOptions& options) : options_(options) {}

    void feed(std::string_view block);
    DecodedTrace finish();

private:
    [[noreturn]] void damaged(const std::string& message) const { throw DamagedTrace(line_, message); }

    Session& session(std::uint64_t pid);
    Operation& emit(Session& session, Type type);
    void line(std::string_view line);
    void record(std::string_view line);
    void begin(Session& session, std::string_view arguments);
    void call(Session& session, std::string_view function, std::string_view arguments);
    void access(Session& session, bool out, std::string_view* fields);
    void dataAccess(Session& session, bool out, std::optional<PortCall> function);
    void addressWrite(Session& session, std::uint16_t value, std::optional<PortCall> function);
    void reset(Session& session, std::optional<PortCall> function);
    void otherAccess(Session& session, bool out, bool byte, std::uint16_t port, std::uint16_t value,
                     std::optional<PortCall> function, std::uint32_t marks);
    void summarise();

    const TraceDecodeOptions& options_;
    std::size_t line_ = 0;
    std::uint64_t read_ = 0; // the bytes of the lines before this one
    std::string partLine_;   // the start of a line, from blocks before this one
    std::uint64_t seq_ = 0;
    std::uint64_t time_ = 0;
    std::unordered_map<std::uint64_t, Session, PidHash> sessions_;
    Session* lastSession_ = nullptr;
    DecodedTrace result_;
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
    Operation& operation = result_.operations.emplace_back();
    operation.type = type;
    operation.pid = session.pid;
    operation.seq = operation.lastSeq = seq_;
    operation.timeNs = time_;
    operation.line = line_;
    operation.boardBase = session.base;
    session.lastOperation = result_.operations.size() - 1;
    return operation;
}

void Decoder::feed(std::string_view block)
{
    while (!block.empty()) {
        const std::size_t end = block.find('\n');
        const std::size_t length = partLine_.size() + std::min(end, block.size());
        if (length > limits::traceLineBytes) {
            ++line_;
            damaged("more than " + number(limits::traceLineBytes) + " bytes without a line end: not a trace record");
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
    }
}

DecodedTrace Decoder::finish()
{
    if (!partLine_.empty()) {
        ++line_;
        damaged("the record is cut short: the trace ends inside it");
    }
    summarise();
    return std::move(result_);
}

void Decoder::line(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (!line.empty() && line.front() == format::comment)
        return;
    record(line);
}

void Decoder::record(std::string_view line)
{
    std::string_view fields[format::columnCount];
    std::size_t count = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = line.find(format::separator, at);
        if (count == format::columnCount)
            damaged("more than " + number(format::columnCount) + " fields: not a trace record");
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
    if (kind == kinds::begin) {
        if (seq_ != 1)
            damaged("a begin record numbered " + number(seq_) + "; it is always 1");
        begin(current, fields[format::arguments]);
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
    current.nextSeq = seq_ + 1;
    current.lastTime = time_;

    if (kind == kinds::call) {
        call(current, fields[format::function], fields[format::arguments]);
    } else if (kind == kinds::in || kind == kinds::out) {
        access(current, kind == kinds::out, fields);
    } else if (kind == kinds::cut) {
        Operation& operation = emit(current, Type::cut);
        const auto limit = argument(fields[format::arguments], keys::limit);
        operation.detail = limit ? std::string(*limit) : std::string("?");
        current.open = false;
        ++result_.summary.cuts;
    } else {
        damaged("unknown record kind " + quoted(kind));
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
    ++result_.summary.accesses;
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

    const auto portNumber = static_cast<std::uint16_t>(*port);
    const auto word = static_cast<std::uint16_t>(*value);
    const std::uint32_t offset = static_cast<std::uint16_t>(portNumber - session.base);
    const bool onBoard = offset < board::registerPorts;
    std::uint32_t marks = 0;
    const auto mark = [&](TraceMark which) { marks |= 1u << static_cast<unsigned>(which); };
    if (onBoard && !boardCall && !session.library.selected())
        mark(TraceMark::noBoardSelected);

    const auto at = static_cast<std::uint16_t>(offset);
    if (onBoard && !byte && at == board::dataRegisterOffset)
        dataAccess(session, out, function);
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
    result_.operations[session.lastOperation].marks |= marks;
}

void Decoder::dataAccess(Session& session, bool out, std::optional<PortCall> function)
{
    const std::uint16_t before = session.board.value();
    const bool wide = (before & board::wideFormatFlag) == 0;
    const bool continues = session.block != none && session.block == session.lastOperation;
    if (continues && session.wrapNext)
        result_.operations[session.block].mark(TraceMark::wrap);
    session.wrapNext = false;

    bool extend = false;
    if (continues) {
        const Operation& open = result_.operations[session.block];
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
    Operation& block = result_.operations[session.block];
    block.lastSeq = seq_;
    ++block.cycles;
    ++result_.summary.flows[wide][out].cycles;

    session.board.transfer();
    if (session.board.value() != before) {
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
        Operation& unused = result_.operations[session.unusedAddress];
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
        Operation& unused = result_.operations[session.unusedAddress];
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
    if (session.lastOperation != none && session.lastOperation == result_.operations.size() - 1) {
        Operation& last = result_.operations[session.lastOperation];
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

void Decoder::summarise()
{
    auto& summary = result_.summary;
    for (const Operation& operation : result_.operations) {
        for (unsigned mark = 0; mark < static_cast<unsigned>(TraceMark::count); ++mark) {
            if (operation.has(static_cast<TraceMark>(mark)))
                summary.marks[mark] += operation.type == Type::access ? operation.repeat : 1;
        }
        if (operation.type == Type::address && operation.has(TraceMark::unneededAddressWrite))
            ++summary.unneededAddressWrites;
    }
}

// The text of `darozo trace`.

std::string plural(std::uint64_t count, std::string_view one, std::string_view many)
{
    return number(count) + " " + std::string(count == 1 ? one : many);
}

std::string formatName(bool wide)
{
    return wide ? "24-bit" : "16-bit";
}

std::string seqRange(const Operation& operation)
{
    if (operation.seq == operation.lastSeq)
        return number(operation.seq);
    return number(operation.seq) + "-" + number(operation.lastSeq);
}

std::string seconds(std::uint64_t nanoseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(nanoseconds / 1000000000u),
                  static_cast<unsigned long long>(nanoseconds % 1000000000u / 1000u));
    return text;
}

bool insideCall(const Operation& operation)
{
    return operation.type != Type::call && operation.function && isBoardCall(*operation.function);
}

std::string via(const Operation& operation)
{
    if (!operation.function || isBoardCall(*operation.function))
        return "";
    return " (" + std::string(ports::nameOf(*operation.function)) + ")";
}

std::string callArguments(const Operation& operation)
{
    switch (*operation.function) {
    case PortCall::VexaPortSet:
        return "base=" + hex(static_cast<std::uint16_t>(operation.first));
    case PortCall::VexaReset:
        return "";
    default:
        return "address=" + hex(static_cast<std::uint16_t>(operation.first)) + " count=" +
               std::to_string(operation.second) + (operation.nullBuffer ? " buffer=null" : "");
    }
}

// The register a byte at `offset` from the base belongs to: each is a word.
std::string registerName(std::uint16_t offset)
{
    const char* name = "reset register";
    if ((offset & ~1u) == board::dataRegisterOffset)
        name = "data register";
    else if ((offset & ~1u) == board::addressRegisterOffset)
        name = "address register";
    return std::string((offset & 1u) != 0 ? "the high byte of the board's " : "the board's ") + name;
}

std::string describe(const Operation& operation)
{
    switch (operation.type) {
    case Type::begin:
        return "begin: " + escaped(operation.detail) + ", started " + escaped(operation.started) + ", the board at " +
               hex(operation.value);
    case Type::call: {
        std::string text = std::string(ports::nameOf(*operation.function)) + "(" + callArguments(operation) + ")";
        if (*operation.function == PortCall::VexaPortSet) {
            board::BoardState state;
            board::selectBoard(state, static_cast<std::int16_t>(operation.first));
            const auto base = static_cast<std::uint16_t>(operation.first);
            if (!state.selected())
                text += ": selects no board";
            else
                text += (base == operation.boardBase ? ": selects the board at " : ": selects a board at ") + hex(base);
        } else if (isTransfer(*operation.function) && (operation.second <= 0 || operation.nullBuffer)) {
            text += ": moves no word";
        }
        return text;
    }
    case Type::address: {
        const bool wide = (operation.value & board::wideFormatFlag) == 0;
        std::string text = "address load " + hex(operation.value) + ": word " +
                           hex(operation.value & board::wordAddressMask) + ", " + formatName(wide) + " words";
        if (operation.value > (board::wordAddressMask | board::wideFormatFlag))
            text += ", bit 15 set";
        return text + via(operation);
    }
    case Type::block: {
        std::string text = operation.write ? "write " : "read ";
        const std::string kind = formatName(operation.wide) + (operation.words == 1 ? " word " : " words ");
        if (operation.words > 0) {
            const auto last =
                static_cast<std::uint16_t>((operation.firstWord + operation.words - 1) & board::wordAddressMask);
            text += number(operation.words) + " " + kind + hex(operation.firstWord);
            if (operation.words > 1)
                text += "-" + hex(last);
            if (operation.halfWord)
                text += " and the first half of the next";
        } else {
            text += "the first half of a 24-bit word at " + hex(operation.firstWord);
        }
        return text + " in " + plural(operation.cycles, "port cycle", "port cycles") + via(operation);
    }
    case Type::reset:
        return "reset" + via(operation);
    case Type::access: {
        std::string text = operation.out ? "write " : "read ";
        text += operation.byte ? "byte " + hex(operation.value, 2) : "word " + hex(operation.value);
        text += (operation.out ? " to " : " from ") + hex(operation.port);
        if (operation.repeat > 1)
            text += ", " + number(operation.repeat) + " times";
        return text + via(operation);
    }
    case Type::cut:
        return "cut: the trace reached its limit of " + escaped(operation.detail) +
               " bytes; the rest of this process's records are not in it";
    }
    return "";
}

std::string markText(const Operation& operation, TraceMark mark)
{
    const auto offset = static_cast<std::uint16_t>(operation.port - operation.boardBase);
    switch (mark) {
    case TraceMark::unneededAddressWrite:
        if (operation.replacedBy != 0)
            return "address write not needed: no word moved before record " + number(operation.replacedBy) +
                   " replaced it";
        return "address write not needed: the address register already held " + hex(operation.heldValue);
    case TraceMark::byteAccess:
        return "byte access to " + registerName(offset) + ", which takes words only";
    case TraceMark::wrap: {
        // The register counts on from the last word of the format.
        const auto after = static_cast<std::uint16_t>(
            (board::lastWordAddress | (operation.wide ? 0 : board::wideFormatFlag)) + 1);
        return "the transfer runs past word address " + hex(board::lastWordAddress) +
               ": the address register steps to " + hex(after) + ", word 0 in " +
               formatName((after & board::wideFormatFlag) == 0) + " words";
    }
    case TraceMark::noDevice:
        return "no device answers at " + hex(operation.port) + ": the read gives all ones";
    case TraceMark::noBoardSelected:
        return operation.type == Type::call ? "no board selected: the call does nothing"
                                            : "no board selected (no VexaPortSet, or a VexaReset since)";
    case TraceMark::boardElsewhere:
        return "the board sits at " + hex(operation.boardBase) + ": the transfers find no device at " +
               hex(static_cast<std::uint16_t>(operation.first));
    case TraceMark::splitWord:
        return "between the two halves of a 24-bit word: the first half is lost";
    case TraceMark::count:
        break;
    }
    return "";
}

std::string rowStart(const Operation& operation)
{
    char text[64];
    std::snprintf(text, sizeof text, "%13s %7llu %12s  ", seqRange(operation).c_str(),
                  static_cast<unsigned long long>(operation.pid), seconds(operation.timeNs).c_str());
    return text;
}

void appendSummaryText(std::string& out, const TraceSummary& summary)
{
    out += "\nsummary: " + plural(summary.processes, "process", "processes") + ", " +
           plural(summary.records, "record", "records") + ", " +
           plural(summary.accesses, "port access", "port accesses") + "\n";
    out += "  words moved      words  port cycles  per word  protocol minimum\n";
    for (const bool wide : {false, true}) {
        for (const bool write : {false, true}) {
            const auto& flow = summary.flows[wide][write];
            char perWord[32] = "-";
            if (flow.words != 0)
                std::snprintf(perWord, sizeof perWord, "%.2f",
                              static_cast<double>(flow.cycles) / static_cast<double>(flow.words));
            char row[160];
            std::snprintf(row, sizeof row, "  %s %-5s %10llu %12llu %9s %17u\n", formatName(wide).c_str(),
                          write ? "write" : "read", static_cast<unsigned long long>(flow.words),
                          static_cast<unsigned long long>(flow.cycles), perWord, wide ? 2u : 1u);
            out += row;
        }
    }
    out += "  (port cycles count the data register accesses and the address writes that led to them)\n";
    out += "  address writes: " + number(summary.addressWrites) + ", not needed: " +
           number(summary.unneededAddressWrites) + "\n";
    out += "  resets: " + number(summary.resets) + "\n";
    out += "  other port accesses: " + number(summary.otherAccesses) + "\n";
    if (summary.cuts != 0)
        out += "  cut at the size limit: " + plural(summary.cuts, "process", "processes") + "\n";
    std::string marks;
    for (std::size_t mark = 0; mark < summary.marks.size(); ++mark) {
        if (summary.marks[mark] != 0)
            marks += (marks.empty() ? "" : ", ") + number(summary.marks[mark]) + " " +
                     std::string(traceMarkNames[mark]);
    }
    out += "  marks: " + (marks.empty() ? std::string("none") : marks) + "\n";
}

// JSON, for scripts: numbers as numbers, names as in the text.

// Control characters as \u escapes, which mean the same to a JSON reader and
// nothing to a terminal; a byte that is not UTF-8 (JSON text is) as U+FFFD.
void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    while (!text.empty()) {
        const common::Utf8Character character = common::firstCharacter(text);
        if (character.length == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        if (text[0] == '"' || text[0] == '\\') {
            out += '\\';
            out += text[0];
        } else if (common::isControl(character.code)) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(character.code));
            out += code;
        } else {
            out.append(text.substr(0, character.length));
        }
        text.remove_prefix(character.length);
    }
    out += '"';
}

class JsonObject {
public:
    explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
    ~JsonObject() { out_ += '}'; }
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;

    std::string& key(std::string_view name)
    {
        if (!first_)
            out_ += ',';
        first_ = false;
        appendJsonString(out_, name);
        out_ += ':';
        return out_;
    }
    void put(std::string_view name, std::uint64_t value) { key(name) += number(value); }
    void putSigned(std::string_view name, std::int64_t value) { key(name) += std::to_string(value); }
    void put(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
    void put(std::string_view name, std::string_view value) { appendJsonString(key(name), value); }
    void put(std::string_view name, const char* value) { put(name, std::string_view(value)); }

private:
    std::string& out_;
    bool first_ = true;
};

std::string_view typeName(Type type)
{
    static constexpr std::array<std::string_view, 7> names{"begin", "call", "address", "block",
                                                           "reset", "access", "cut"};
    return names[static_cast<std::size_t>(type)];
}

void appendJsonOperation(std::string& out, const Operation& operation)
{
    JsonObject object(out);
    object.put("type", typeName(operation.type));
    object.put("pid", operation.pid);
    object.put("seq", operation.seq);
    object.put("last_seq", operation.lastSeq);
    object.put("time_ns", operation.timeNs);
    object.put("line", std::uint64_t{operation.line});
    if (operation.function)
        object.put("function", ports::nameOf(*operation.function));
    switch (operation.type) {
    case Type::begin:
        object.put("base", std::uint64_t{operation.value});
        object.put("program", operation.detail);
        object.put("started", operation.started);
        break;
    case Type::call: {
        std::string& arguments = object.key("arguments");
        JsonObject values(arguments);
        if (*operation.function == PortCall::VexaPortSet) {
            values.put("base", std::uint64_t{static_cast<std::uint16_t>(operation.first)});
        } else if (isTransfer(*operation.function)) {
            values.put("address", std::uint64_t{static_cast<std::uint16_t>(operation.first)});
            values.putSigned("count", operation.second);
            values.put("null_buffer", operation.nullBuffer);
        }
        break;
    }
    case Type::address:
        object.put("value", std::uint64_t{operation.value});
        object.put("word", static_cast<std::uint64_t>(operation.value & board::wordAddressMask));
        object.put("format", std::uint64_t{(operation.value & board::wideFormatFlag) == 0 ? 24u : 16u});
        break;
    case Type::block:
        object.put("direction", operation.write ? "write" : "read");
        object.put("format", std::uint64_t{operation.wide ? 24u : 16u});
        object.put("first_word", std::uint64_t{operation.firstWord});
        object.put("words", std::uint64_t{operation.words});
        object.put("cycles", std::uint64_t{operation.cycles});
        object.put("half_word", operation.halfWord);
        break;
    case Type::reset:
        break;
    case Type::access:
        object.put("direction", operation.out ? "out" : "in");
        object.put("width", std::uint64_t{operation.byte ? 8u : 16u});
        object.put("port", std::uint64_t{operation.port});
        object.put("value", std::uint64_t{operation.value});
        object.put("repeat", std::uint64_t{operation.repeat});
        break;
    case Type::cut:
        object.put("limit", operation.detail);
        break;
    }
    std::string& marks = object.key("marks");
    marks += '[';
    bool first = true;
    for (unsigned mark = 0; mark < static_cast<unsigned>(TraceMark::count); ++mark) {
        if (!operation.has(static_cast<TraceMark>(mark)))
            continue;
        if (!first)
            marks += ',';
        first = false;
        JsonObject entry(marks);
        entry.put("mark", traceMarkNames[mark]);
        entry.put("text", markText(operation, static_cast<TraceMark>(mark)));
    }
    marks += ']';
}

void appendJsonSummary(std::string& out, const TraceSummary& summary)
{
    JsonObject object(out);
    object.put("processes", summary.processes);
    object.put("records", summary.records);
    object.put("accesses", summary.accesses);
    std::string& flows = object.key("flows");
    flows += '[';
    for (const bool wide : {false, true}) {
        for (const bool write : {false, true}) {
            if (wide || write)
                flows += ',';
            JsonObject flow(flows);
            flow.put("format", std::uint64_t{wide ? 24u : 16u});
            flow.put("direction", write ? "write" : "read");
            flow.put("words", summary.flows[wide][write].words);
            flow.put("cycles", summary.flows[wide][write].cycles);
            flow.put("minimum_cycles_per_word", std::uint64_t{wide ? 2u : 1u});
        }
    }
    flows += ']';
    object.put("address_writes", summary.addressWrites);
    object.put("unneeded_address_writes", summary.unneededAddressWrites);
    object.put("resets", summary.resets);
    object.put("other_accesses", summary.otherAccesses);
    object.put("cuts", summary.cuts);
    std::string& marks = object.key("marks");
    JsonObject counts(marks);
    for (std::size_t mark = 0; mark < summary.marks.size(); ++mark)
        counts.put(traceMarkNames[mark], summary.marks[mark]);
}

} // namespace

DamagedTrace::DamagedTrace(std::size_t line, const std::string& message)
    : std::runtime_error("line " + std::to_string(line) + ": " + message), line_(line)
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

DecodedTrace decodeTrace(std::string_view text, const TraceDecodeOptions& options)
{
    TraceReader reader(options);
    reader.feed(text);
    return reader.finish();
}

std::string traceText(const DecodedTrace& trace)
{
    std::string out;
    out += "          seq     pid       time_s  operation\n";
    for (const Operation& operation : trace.operations) {
        const std::string start = rowStart(operation);
        const std::string indent = insideCall(operation) ? "  " : "";
        out += start + indent + describe(operation) + "\n";
        for (unsigned mark = 0; mark < static_cast<unsigned>(TraceMark::count); ++mark) {
            if (operation.has(static_cast<TraceMark>(mark)))
                out += start + indent + "  ! " + markText(operation, static_cast<TraceMark>(mark)) + "\n";
        }
    }
    appendSummaryText(out, trace.summary);
    return out;
}

std::string traceJson(const DecodedTrace& trace)
{
    std::string out;
    {
        JsonObject object(out);
        object.put("format", std::uint64_t{virt::trace::formatVersion});
        std::string& operations = object.key("operations");
        operations += "[\n";
        for (std::size_t at = 0; at < trace.operations.size(); ++at) {
            if (at != 0)
                operations += ",\n";
            appendJsonOperation(operations, trace.operations[at]);
        }
        operations += "\n]";
        appendJsonSummary(object.key("summary"), trace.summary);
    }
    out += '\n';
    return out;
}

} // namespace darozo::tool
