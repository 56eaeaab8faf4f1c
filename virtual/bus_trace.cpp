#include "bus_trace.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

#include "board/board_layout.hpp"
#include "platform.hpp"
#include "trace_fields.hpp"
#include "trace_format.hpp"

namespace darozo::virt {

namespace {

using ports::CallNote;
using ports::PortCall;
namespace kinds = trace::kinds;
namespace keys = trace::keys;
using namespace fields;

// Longer than any record but the begin record, which is made where the
// buffer is empty.
constexpr std::size_t longestRecord = 256;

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

std::atomic<BusTrace*> createdTrace{nullptr};

} // namespace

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
    if (settings_.board == TraceBoard::realBoard)
        at = put(putKey(at, keys::board), trace::boards::real);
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
    at = putDecimal(at, number);
    at = putDecimal(putTab(at), clock_.now());
    return putShort<sizeof pid_>(at, pid_, pidLength_);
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
    if (!ports::isBoardCall(note.call)) {
        // A raw port function has no call record; a host that polls a port
        // makes the same call over and over.
        if (!call.rawFieldsOf || !(call.note == note))
            call.length = static_cast<std::uint8_t>(putCallFields(putAbsent(call.tail), note) - call.tail);
        call.rawFieldsOf = true;
        call.note = note;
        return;
    }
    call.rawFieldsOf = false;
    call.note = note;
    char fields[112];
    const std::string_view written(fields, static_cast<std::size_t>(putCallFields(fields, note) - fields));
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
    std::fprintf(stderr, "%s: %s\n", speakerFor(settings_.board), message);
}

BusTrace* openTraceFromEnvironment(TraceBoard board, std::uint16_t (*boardBase)()) noexcept
{
    try {
        auto settings = traceSettingsFromEnvironment(board, boardBase);
        if (!settings)
            return nullptr;
        auto* made = new BusTrace(std::move(*settings));
        createdTrace = made;
        handleFork([] { createdTrace.load()->holdForFork(); }, [] { createdTrace.load()->releaseAfterFork(); },
                   [] { createdTrace.load()->restartInChild(); });
        return made;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s; no trace is recorded\n", speakerFor(board), error.what());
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
