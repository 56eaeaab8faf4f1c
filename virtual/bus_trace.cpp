#include "bus_trace.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

#include "board/board_layout.hpp"
#include "lost_words.hpp"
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
// Of the system's reason in a cut record.
constexpr std::size_t longestFailure = 160;
// The most records at the end of a write cut short that give way to the cut
// record that says why.
constexpr int longestGiveWay = 4;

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
    // Before the clock starts: the host's time does not include them.
    const std::string started = utcNow();
    const std::string program = oneField(programPath());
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
    at = put(putKey(at, keys::started), started);
    if (parent != 0)
        at = putDecimal(putKey(at, keys::parent), parent);
    // Last, as it may hold spaces.
    at = put(putKey(at, keys::program), program);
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
// write under the file's lock. A write that the system cuts short is cut
// back to its last whole record, so that a reader can take everything
// before it.
bool BusTrace::writeOut()
{
    if (state_ != State::recording) {
        used_ = 0;
        return false;
    }
    if (used_ == 0)
        return true;
    const std::uint64_t began = clock_.now();
    // A buffer of nothing but the last write's own record needs no record of
    // its own write.
    const bool onlyOwnRecord = used_ == writeRecordEnd_;
    writeRecordEnd_ = 0;
    const bool takeLock = !fileLocked_;
    if (takeLock) {
        file_->lock();
        fileLocked_ = true;
    }
    std::uint64_t size = file_->size();
    bool written = true;
    if (size == 0) {
        static const std::string header = headerLine();
        if (file_->append(header.data(), header.size()) == header.size()) {
            size = header.size();
        } else {
            written = false;
            file_->cutBackTo(0);
        }
    }
    const std::uint64_t room = settings_.limit > size ? settings_.limit - size : 0;
    char* const buffer = buffer_.get();
    std::size_t length = used_;
    bool reachesLimit = false;
    std::uint64_t firstLeftOut = firstBufferedSeq_;
    if (written && used_ > room) {
        // The records that fit, then the cut record in place of the rest,
        // numbered as the first record left out.
        std::size_t fit = 0;
        for (std::size_t at = 0; at < used_ && at < room; ++at) {
            if (buffer[at] == '\n') {
                fit = at + 1;
                ++firstLeftOut;
            }
        }
        char* at = putCutRecord(buffer + fit, firstLeftOut);
        at = put(at, '\n');
        length = static_cast<std::size_t>(at - buffer);
        reachesLimit = true;
    }
    std::string failure;
    if (written) {
        const std::size_t got = file_->append(buffer, length);
        if (got < length) {
            written = false;
            failure = file_->failure();
            std::size_t whole = 0;
            firstLeftOut = firstBufferedSeq_;
            for (std::size_t at = 0; at < got; ++at) {
                if (buffer[at] == '\n') {
                    whole = at + 1;
                    ++firstLeftOut;
                }
            }
            // The cut record, where the system still has room for it; a
            // record or two of the end give way to it, so that the reader
            // learns why the rest is missing.
            bool cutBack = file_->cutBackTo(size + whole);
            for (int giveWay = 0; cutBack && giveWay <= longestGiveWay; ++giveWay) {
                char record[longestRecord + 64];
                char* at = put(putKey(putCutRecord(record, firstLeftOut), keys::error),
                               oneField(failure.substr(0, longestFailure)));
                at = put(at, '\n');
                const auto cutLength = static_cast<std::size_t>(at - record);
                if (file_->append(record, cutLength) == cutLength)
                    break;
                if (whole == 0) {
                    cutBack = file_->cutBackTo(size);
                    break;
                }
                whole = static_cast<std::size_t>(
                    std::string_view(buffer, whole - 1).rfind('\n') + 1); // npos + 1 is 0
                --firstLeftOut;
                cutBack = file_->cutBackTo(size + whole);
            }
            if (!cutBack)
                failure += "; the file now ends inside a record";
        }
    } else {
        failure = file_->failure();
    }
    if (takeLock) {
        fileLocked_ = false;
        file_->unlock();
    }
    used_ = 0;
    firstBufferedSeq_ = nextSeq_;
    if (!written) {
        state_ = State::failed;
        lose(traceCutReason(settings_.path.string(), std::to_string(settings_.limit), failure, firstLeftOut));
    } else if (reachesLimit) {
        state_ = State::cut;
        lose(traceCutReason(settings_.path.string(), std::to_string(settings_.limit), "", firstLeftOut), false);
    } else if (!onlyOwnRecord) {
        recordBoardWork(trace::works::traceWrite, clock_.now() - began);
        writeRecordEnd_ = used_;
    }
    return state_ == State::recording;
}

// A cut record up to its arguments' end, the limit its first word.
char* BusTrace::putCutRecord(char* at, std::uint64_t number)
{
    at = putTab(putDecimal(at, number));
    at = putDecimal(at, clock_.now());
    at = put(at, std::string_view(pid_, pidLength_));
    at = putTab(put(at, kinds::cut));
    for (unsigned field = trace::width; field < trace::arguments; ++field)
        at = putAbsent(at);
    return putDecimal(putKey(at, keys::limit, true), settings_.limit);
}

void BusTrace::boardWork(std::string_view work, std::uint64_t nanoseconds) noexcept
{
    const std::lock_guard lock(mutex_);
    recordBoardWork(work, nanoseconds);
}

void BusTrace::recordBoardWork(std::string_view work, std::uint64_t nanoseconds)
{
    std::uint64_t number = 0;
    char* at = startRecord(number);
    if (at == nullptr)
        return;
    at = putTab(put(at, kinds::board));
    for (unsigned field = trace::width; field < trace::arguments; ++field)
        at = putAbsent(at);
    at = put(putKey(at, keys::work, true), work);
    finishRecord(putDecimal(putKey(at, keys::took), nanoseconds));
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
        used_ = writeRecordEnd_ = 0;
        nextSeq_ = firstBufferedSeq_ = 1;
        state_ = State::recording;
        reported_ = false; // the child's losses are its own
        recordBegin(pidNumber_);
    } catch (const std::exception& error) {
        state_ = State::failed;
        pidNumber_ = currentProcessId();
        lose(std::string(error.what()) + "; no trace is recorded");
    }
    mutex_.unlock();
}

// Once: on standard error, and to the tool that started the host, if one
// listens.
void BusTrace::lose(const std::string& why, bool toStandardError) noexcept
{
    if (reported_)
        return;
    reported_ = true;
    if (toStandardError)
        std::fprintf(stderr, "%s: %s\n", speakerFor(settings_.board), why.c_str());
    try {
        reportLostTrace({pidNumber_, programPath(), settings_.path.string(), why});
    } catch (...) {
    }
}

BusTrace* openTraceFromEnvironment(TraceBoard board, std::uint16_t (*boardBase)()) noexcept
{
    std::filesystem::path path;
    try {
        auto settings = traceSettingsFromEnvironment(board, boardBase);
        if (!settings)
            return nullptr;
        path = settings->path;
        auto* made = new BusTrace(std::move(*settings));
        createdTrace = made;
        handleFork([] { createdTrace.load()->holdForFork(); }, [] { createdTrace.load()->releaseAfterFork(); },
                   [] { createdTrace.load()->restartInChild(); });
        return made;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s; no trace is recorded\n", speakerFor(board), error.what());
        try {
            reportLostTrace({currentProcessId(), programPath(), path.string(),
                             std::string(error.what()) + "; no trace is recorded"});
        } catch (...) {
        }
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
