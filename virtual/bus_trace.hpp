#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "port_device.hpp"
#include "ports/call_note.hpp"
#include "trace_clock.hpp"
#include "trace_file.hpp"
#include "trace_settings.hpp"

namespace darozo::virt {

// One process's record of every port access the virtual board serves, in
// the format of trace_format.hpp (its fields written by trace_fields.hpp).
// Records go into a buffer made once, at the start; the buffer goes to the
// file, whole records in one write, when it fills, when the host resets the
// board and when the process ends. Before a write would take the file past
// the limit, the process writes the records that fit and a cut record, and
// records nothing more.
class BusTrace {
public:
    // Throws if the file cannot be opened.
    explicit BusTrace(TraceSettings settings);
    ~BusTrace();
    BusTrace(const BusTrace&) = delete;
    BusTrace& operator=(const BusTrace&) = delete;

    // The export that makes the calling thread's next accesses.
    void beginCall(const ports::CallNote& note) noexcept;
    void endCall() noexcept;

    void access(portio::Access direction, portio::Width width, std::uint16_t port, std::uint16_t value) noexcept;

    // The virtual board's own work (trace::works), which the reader keeps
    // out of the host's time.
    void boardWork(std::string_view work, std::uint64_t nanoseconds) noexcept;

    // False if the file refused the records.
    bool flush() noexcept;

    // The last write as the process ends, also where the system has stopped
    // a thread that held the trace (Windows).
    void flushAtExit() noexcept;

    // fork(): the parent's records so far go to the file first, so that the
    // reader knows what the child inherits; the child starts a trace of its
    // own.
    void holdForFork() noexcept;
    void releaseAfterFork() noexcept;
    void restartInChild() noexcept;

    static constexpr std::size_t bufferSize = 64 * 1024;

private:
    enum class State { recording, cut, failed };

    char* startRecord(std::uint64_t& number);
    void finishRecord(char* end);
    void recordBegin(std::uint64_t parent = 0);
    bool writeOut();
    char* putCutRecord(char* at, std::uint64_t number);
    void recordBoardWork(std::string_view work, std::uint64_t nanoseconds);
    void lose(const std::string& why, bool toStandardError = true) noexcept;

    const TraceSettings settings_;
    std::mutex mutex_;
    std::unique_ptr<TraceFile> file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::size_t writeRecordEnd_ = 0; // where the buffer holds the last write's record alone
    std::uint64_t nextSeq_ = 1;
    std::uint64_t firstBufferedSeq_ = 1;
    TraceClock clock_;
    std::uint64_t pidNumber_ = 0;
    char pid_[32]; // with the tabs on either side
    std::size_t pidLength_ = 0;
    State state_ = State::recording;
    bool fileLocked_ = false;
    bool reported_ = false;
};

// The process's trace of `board`, made from the environment; null when there
// is none. Each flavour that records makes it once, on its first use.
BusTrace* openTraceFromEnvironment(TraceBoard board, std::uint16_t (*boardBase)()) noexcept;

} // namespace darozo::virt
