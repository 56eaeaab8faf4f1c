#include "bus_trace.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "board/board_layout.hpp"
#include "board_settings.hpp"
#include "platform.hpp"
#include "ports/virtual_ports.hpp"
#include "trace_format.hpp"

namespace darozo::virt {

namespace {

using ports::CallNote;
using ports::PortCall;
namespace kinds = trace::kinds;
namespace keys = trace::keys;

// Longer than any record but the begin record, which is made where the
// buffer is empty.
constexpr std::size_t longestRecord = 256;
constexpr std::size_t longestProgramPath = 1024;

// The export the calling thread is in, with the call, function and
// arguments fields of its accesses already written out, so that each access
// only copies them.
struct CallContext {
    bool open;
    bool rawFieldsOf; // the tail holds the fields of `note`, a raw port function
    CallNote note;
    std::uint8_t length;
    char tail[136];
};
thread_local CallContext currentCall{};

bool operator==(const CallNote& one, const CallNote& other)
{
    return one.call == other.call && one.first == other.first && one.second == other.second &&
           one.nullBuffer == other.nullBuffer;
}

char* put(char* at, std::string_view text)
{
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* put(char* at, char character)
{
    *at = character;
    return at + 1;
}

// Two digits a step, straight into place: each access writes a time of ten
// digits or more.
char* putDecimal(char* at, std::uint64_t value)
{
    static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                    "8081828384858687888990919293949596979899";
    std::size_t digits = 1;
    for (std::uint64_t bound = 10; digits < 20 && value >= bound; bound *= 10)
        ++digits;
    char* const end = at + digits;
    char* next = end;
    while (value >= 100) {
        next -= 2;
        std::memcpy(next, pairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10)
        std::memcpy(next - 2, pairs + 2 * value, 2);
    else
        next[-1] = static_cast<char>('0' + value);
    return end;
}

char* putSigned(char* at, std::int64_t value)
{
    if (value < 0) {
        *at++ = '-';
        return putDecimal(at, static_cast<std::uint64_t>(-(value + 1)) + 1);
    }
    return putDecimal(at, static_cast<std::uint64_t>(value));
}

// "0x" and at least `digits` upper-case hex digits, as the tool prints them.
char* putHex(char* at, std::uint32_t value, int digits)
{
    while (digits < 8 && (value >> (4 * digits)) != 0)
        ++digits;
    at = put(at, "0x");
    for (int digit = digits - 1; digit >= 0; --digit)
        *at++ = "0123456789ABCDEF"[(value >> (4 * digit)) & 0xF];
    return at;
}

// Copies a short field of `length` bytes by copying `size`, a constant:
// the compiler makes that a few moves instead of a call. The source holds
// `size` bytes, and a record always has room for that much beyond its end.
template <std::size_t size>
char* putShort(char* at, const char* field, std::size_t length)
{
    std::memcpy(at, field, size);
    return at + length;
}

char* putKey(char* at, std::string_view key, bool first = false)
{
    if (!first)
        at = put(at, ' ');
    at = put(at, key);
    return put(at, '=');
}

char* putTab(char* at)
{
    return put(at, trace::separator);
}

char* putAbsent(char* at)
{
    return putTab(put(at, trace::absent));
}

std::uint16_t low16(std::int32_t value)
{
    return static_cast<std::uint16_t>(value);
}

// The function and arguments fields of an export.
char* writeCallFields(char* fields, const CallNote& note)
{
    char* at = putTab(put(fields, ports::nameOf(note.call)));
    switch (note.call) {
    case PortCall::VexaInpb:
    case PortCall::VexaInpw:
        at = putHex(putKey(at, keys::port, true), low16(note.first), 4);
        break;
    case PortCall::VexaOutpb:
        at = putHex(putKey(at, keys::port, true), low16(note.first), 4);
        at = putHex(putKey(at, keys::value), static_cast<std::uint32_t>(note.second), 2);
        break;
    case PortCall::VexaOutpw:
        at = putHex(putKey(at, keys::port, true), low16(note.first), 4);
        at = putHex(putKey(at, keys::value), low16(note.second), 4);
        break;
    case PortCall::VexaPortSet:
        at = putHex(putKey(at, keys::base, true), low16(note.first), 4);
        break;
    case PortCall::VexaReset:
        at = put(at, trace::absent);
        break;
    case PortCall::VexaMemoryRead:
    case PortCall::VexaMemoryWrite:
    case PortCall::VexaMemoryRead16:
    case PortCall::VexaMemoryWrite16:
        at = putHex(putKey(at, keys::address, true), low16(note.first), 4);
        at = putSigned(putKey(at, keys::count), static_cast<std::int16_t>(note.second));
        if (note.nullBuffer)
            at = put(putKey(at, keys::buffer), trace::nullBuffer);
        break;
    }
    return at;
}

std::string headerLine()
{
    std::string line(1, trace::comment);
    for (const auto name : trace::columnNames) {
        line += name;
        line += trace::separator;
    }
    line.back() = '\n';
    return line;
}

std::string utcNow()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto milliseconds = duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // The host may be using gmtime's own buffer.
    std::tm utc{};
#if defined(_WIN32)
    const bool known = gmtime_s(&utc, &seconds) == 0;
#else
    const bool known = gmtime_r(&seconds, &utc) != nullptr;
#endif
    char text[40] = "?";
    if (known) {
        const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
        std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(milliseconds));
    }
    return text;
}

// A program path inside one field: tabs and line ends would split it.
std::string oneField(std::string text)
{
    if (text.size() > longestProgramPath)
        text.resize(longestProgramPath);
    for (char& character : text) {
        if (character == '\t' || character == '\n' || character == '\r')
            character = '?';
    }
    return text;
}

std::atomic<BusTrace*> createdTrace{nullptr};

} // namespace

std::optional<std::uint64_t> parseTraceLimit(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data() || value == 0)
        return std::nullopt;
    const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
    int shift = 0;
    if (suffix == "K" || suffix == "k")
        shift = 10;
    else if (suffix == "M" || suffix == "m")
        shift = 20;
    else if (suffix == "G" || suffix == "g")
        shift = 30;
    else if (!suffix.empty())
        return std::nullopt;
    if (value > (std::uint64_t{1} << (62 - shift)))
        return std::nullopt;
    return value << shift;
}

std::optional<TraceSettings> traceSettingsFromEnvironment()
{
    const char* path = std::getenv(trace::pathVariable);
    if (path == nullptr || *path == '\0')
        return std::nullopt;
    // 0 when no board answers anywhere: no base selects a board there.
    TraceSettings settings{std::filesystem::absolute(path), trace::defaultLimit,
                           settingsFromEnvironment().base.value_or(0)};
    if (const char* limit = std::getenv(trace::limitVariable); limit != nullptr && *limit != '\0') {
        if (const auto parsed = parseTraceLimit(limit))
            settings.limit = *parsed;
        else
            std::fprintf(stderr, "darozo32 virtual board: %s=%s is not a size in bytes (such as 1000000 or 64M);"
                                 " the trace stops at %llu bytes\n", trace::limitVariable, limit,
                         static_cast<unsigned long long>(settings.limit));
    }
    return settings;
}

BusTrace::BusTrace(TraceSettings settings)
    : settings_(std::move(settings)),
      file_(std::make_unique<TraceFile>(settings_.path)),
      buffer_(std::make_unique<char[]>(bufferSize + longestRecord))
{
    const std::lock_guard lock(mutex_);
    recordBegin();
}

BusTrace::~BusTrace()
{
    flush();
}

void BusTrace::recordBegin(std::uint64_t parent)
{
    clock_.start();
    pidNumber_ = currentProcessId();
    pidLength_ = static_cast<std::size_t>(putTab(putDecimal(putTab(pid_), pidNumber_)) - pid_);
    seqLength_ = static_cast<std::size_t>(putDecimal(seq_, nextSeq_) - seq_);
    std::uint64_t number = 0;
    char* at = startRecord(number);
    if (at == nullptr)
        return;
    at = put(at, kinds::begin);
    at = putTab(at);
    for (unsigned field = trace::width; field < trace::arguments; ++field)
        at = putAbsent(at);
    at = putDecimal(putKey(at, keys::format, true), trace::formatVersion);
    at = putHex(putKey(at, keys::base), settings_.boardBase, 4);
    at = putDecimal(putKey(at, keys::limit), settings_.limit);
    at = put(putKey(at, keys::started), utcNow());
    if (parent != 0)
        at = putDecimal(putKey(at, keys::parent), parent);
    // Last, as it may hold spaces.
    at = put(putKey(at, keys::program), oneField(programPath()));
    finishRecord(at);
}

// The seq, time and pid fields of a new record, after making room for it;
// null if the trace has stopped.
char* BusTrace::startRecord(std::uint64_t& number)
{
    if (state_ != State::recording)
        return nullptr;
    if (bufferSize - used_ < longestRecord && !writeOut())
        return nullptr;
    char* at = buffer_.get() + used_;
    number = nextSeq_++;
    at = putShort<sizeof seq_>(at, seq_, seqLength_);
    stepSeq();
    at = putDecimal(putTab(at), clock_.now());
    return putShort<sizeof pid_>(at, pid_, pidLength_);
}

// The seq field counts in its decimal text, cheaper than writing it anew.
void BusTrace::stepSeq()
{
    std::size_t digit = seqLength_;
    while (digit > 0 && seq_[digit - 1] == '9')
        seq_[--digit] = '0';
    if (digit > 0) {
        ++seq_[digit - 1];
        return;
    }
    std::memmove(seq_ + 1, seq_, seqLength_++);
    seq_[0] = '1';
}

void BusTrace::finishRecord(char* end)
{
    *end++ = '\n';
    used_ = static_cast<std::size_t>(end - buffer_.get());
}

void BusTrace::beginCall(const CallNote& note) noexcept
{
    CallContext& call = currentCall;
    call.open = true;
    if (note.call < PortCall::VexaPortSet) {
        // A raw port function has no call record; a host that polls a port
        // makes the same call over and over.
        if (!call.rawFieldsOf || !(call.note == note))
            call.length = static_cast<std::uint8_t>(writeCallFields(putAbsent(call.tail), note) - call.tail);
        call.rawFieldsOf = true;
        call.note = note;
        return;
    }
    call.rawFieldsOf = false;
    call.note = note;
    char fields[112];
    const std::string_view written(fields, static_cast<std::size_t>(writeCallFields(fields, note) - fields));
    const std::lock_guard lock(mutex_);
    std::uint64_t number = 0;
    char* at = startRecord(number);
    if (at == nullptr) {
        call.length = static_cast<std::uint8_t>(put(putAbsent(call.tail), written) - call.tail);
        return;
    }
    call.length = static_cast<std::uint8_t>(put(putTab(putDecimal(call.tail, number)), written) - call.tail);
    at = putTab(put(at, kinds::call));
    for (unsigned field = trace::width; field < trace::function; ++field)
        at = putAbsent(at);
    finishRecord(put(at, written));
}

void BusTrace::endCall() noexcept
{
    CallContext& call = currentCall;
    const bool reset = call.open && call.note.call == PortCall::VexaReset;
    call.open = false;
    if (reset)
        flush();
}

void BusTrace::access(portio::Access direction, portio::Width width, std::uint16_t port, std::uint16_t value) noexcept
{
    const CallContext& call = currentCall;
    const std::lock_guard lock(mutex_);
    std::uint64_t number = 0;
    char* at = startRecord(number);
    if (at == nullptr)
        return;
    at = putTab(put(at, direction == portio::Access::in ? kinds::in : kinds::out));
    at = putTab(put(at, width == portio::Width::byte ? std::string_view("8") : std::string_view("16")));
    at = putTab(putHex(at, port, 4));
    at = putTab(putHex(at, value, width == portio::Width::byte ? 2 : 4));
    if (!call.open) {
        at = putAbsent(putAbsent(at));
        at = put(at, trace::absent);
    } else {
        at = putShort<sizeof call.tail>(at, call.tail, call.length);
    }
    finishRecord(at);
    if (direction == portio::Access::out && width == portio::Width::word &&
        port == static_cast<std::uint16_t>(settings_.boardBase + board::resetRegisterOffset))
        writeOut();
}

// Under the mutex. The buffer holds whole records only, and goes out in one
// write under the file's lock.
bool BusTrace::writeOut()
{
    if (state_ != State::recording) {
        used_ = 0;
        return false;
    }
    if (used_ == 0)
        return true;
    const bool takeLock = !fileLocked_;
    if (takeLock) {
        file_->lock();
        fileLocked_ = true;
    }
    std::uint64_t size = file_->size();
    bool written = true;
    if (size == 0) {
        static const std::string header = headerLine();
        written = file_->append(header.data(), header.size());
        size = header.size();
    }
    const std::uint64_t room = settings_.limit > size ? settings_.limit - size : 0;
    char* const buffer = buffer_.get();
    if (used_ <= room) {
        written = written && file_->append(buffer, used_);
    } else {
        // The records that fit, then the cut record in place of the rest,
        // numbered as the first record left out.
        std::size_t fit = 0;
        std::uint64_t firstLeftOut = firstBufferedSeq_;
        for (std::size_t at = 0; at < used_ && at < room; ++at) {
            if (buffer[at] == '\n') {
                fit = at + 1;
                ++firstLeftOut;
            }
        }
        char* at = putTab(putDecimal(buffer + fit, firstLeftOut));
        at = putDecimal(at, clock_.now());
        at = put(at, std::string_view(pid_, pidLength_));
        at = putTab(put(at, kinds::cut));
        for (unsigned field = trace::width; field < trace::arguments; ++field)
            at = putAbsent(at);
        at = putDecimal(putKey(at, keys::limit, true), settings_.limit);
        at = put(at, '\n');
        written = written && file_->append(buffer, static_cast<std::size_t>(at - buffer));
        state_ = State::cut;
    }
    if (takeLock) {
        fileLocked_ = false;
        file_->unlock();
    }
    used_ = 0;
    firstBufferedSeq_ = nextSeq_;
    if (!written) {
        state_ = State::failed;
        report("cannot write to the trace file; the trace stops here");
    }
    return state_ == State::recording;
}

bool BusTrace::flush() noexcept
{
    const std::lock_guard lock(mutex_);
    writeOut();
    return state_ != State::failed;
}

void BusTrace::flushAtExit() noexcept
{
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!otherThreadsAreGoneAtExit())
        lock.lock();
    else if (!lock.try_lock()) {
        // A stopped thread held the trace; the buffer still ends at its last
        // whole record, and if the file's lock was the thread's, it is this
        // process's until it ends.
        writeOut();
        return;
    }
    writeOut();
}

void BusTrace::holdForFork() noexcept
{
    mutex_.lock();
    writeOut();
}

void BusTrace::releaseAfterFork() noexcept
{
    mutex_.unlock();
}

// The parent writes out what it recorded; the child gets a file description
// of its own (the file's lock belongs to one) and a trace of its own.
void BusTrace::restartInChild() noexcept
{
    try {
        file_ = std::make_unique<TraceFile>(settings_.path);
        used_ = 0;
        nextSeq_ = firstBufferedSeq_ = 1;
        seqLength_ = static_cast<std::size_t>(putDecimal(seq_, nextSeq_) - seq_);
        state_ = State::recording;
        recordBegin(pidNumber_);
    } catch (const std::exception& error) {
        state_ = State::failed;
        report(error.what());
    }
    mutex_.unlock();
}

void BusTrace::report(const char* message) noexcept
{
    if (reported_)
        return;
    reported_ = true;
    std::fprintf(stderr, "darozo32 virtual board: %s\n", message);
}

BusTrace* openTraceFromEnvironment() noexcept
{
    try {
        auto settings = traceSettingsFromEnvironment();
        if (!settings)
            return nullptr;
        auto* made = new BusTrace(std::move(*settings));
        createdTrace = made;
        handleFork([] { createdTrace.load()->holdForFork(); }, [] { createdTrace.load()->releaseAfterFork(); },
                   [] { createdTrace.load()->restartInChild(); });
        return made;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "darozo32 virtual board: %s; no trace is recorded\n", error.what());
        return nullptr;
    }
}

namespace {

struct FlushAtExit {
    ~FlushAtExit()
    {
        if (BusTrace* trace = createdTrace.load())
            trace->flushAtExit();
    }
};
FlushAtExit flushAtExit;

} // namespace

} // namespace darozo::virt

namespace darozo::ports {

void VirtualPorts::noteCall(const CallNote& note) noexcept
{
    if (virt::BusTrace* trace = virt::processTrace())
        trace->beginCall(note);
    else
        untraced.store(true, std::memory_order_relaxed);
}

void VirtualPorts::noteCallEnd() noexcept
{
    if (virt::BusTrace* trace = virt::processTrace())
        trace->endCall();
}

} // namespace darozo::ports
