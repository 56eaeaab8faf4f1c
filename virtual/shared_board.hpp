#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "access_clock.hpp"
#include "access_lock.hpp"
#include "platform.hpp"
#include "board_model.hpp"
#include "board_settings.hpp"
#include "port_device.hpp"

namespace darozo::virt {

// A process's view of the virtual board whose memory lives in the state file,
// shared with other host processes and the darozo tool.
//
// The board answers the six ports from its base; every other port reads as an
// absent device (all ones) and ignores writes. Its memory and its registers
// (the address register, a 24-bit word half across the data register) live
// in the state file, shared by merging rather than by holding the lock:
// - the file is read on the first board access, and again on the first access
//   after a pause (of the quiet period) if another process replaced it since;
//   cells this process changed and has not written out yet are kept, and so
//   are the registers if this process moved them from where it last read or
//   wrote them out;
// - only the cells this process changed are written out, with the registers
//   if it moved them, by re-reading the file under the state lock, putting
//   them in and replacing the file atomically. That happens when the host
//   resets the board (the end of a session with it) and when the process
//   ends. Registers alone are written out only where the state's folder can
//   be written; elsewhere (a read-only place) they stay this process's own.
// So two processes that write different cells never lose each other's, the
// registers are those of the last write-out that moved them, as on a board
// that two programs take turns at, and the lock is held only for a merge.
//
// A state file that cannot be read (damaged, truncated, not a state file)
// takes the board off the bus for this process: every port reads as an
// absent device and writes go nowhere, so a host never takes a damaged state
// for a blank board, and the file is never overwritten. The same holds when
// the settings name no base, and when the state lies where it is refused
// (common::RefusedPlace: a folder another user could change, a lock file that
// is a symbolic link). Either way the process is told once, on one line of
// standard error.
class SharedBoard {
public:
    // The board's own work with its state file, which a host's time does not
    // include on a real board; told to the bus trace, which marks it apart.
    enum class OwnWork : std::uint8_t { load, reload, writeOut };
    using WorkObserver = void (*)(OwnWork work, std::chrono::nanoseconds took) noexcept;

    explicit SharedBoard(BoardSettings settings);
    // The same, its pauses timed by whatever `clock` holds at each access.
    SharedBoard(BoardSettings settings, const std::chrono::nanoseconds& clock);
    ~SharedBoard();
    SharedBoard(const SharedBoard&) = delete;
    SharedBoard& operator=(const SharedBoard&) = delete;

    // Words apart from bytes, so that no byte-wide argument crosses a call on
    // the way of every access: code for i386 Windows stores one as a byte and
    // loads it as four, which stalls the load.
    std::uint16_t read(std::uint16_t port, portio::Width width) noexcept
    {
        if (width == portio::Width::word)
            return readWord(port);
        touch(port);
        return portio::allOnes(width);
    }
    void write(std::uint16_t port, portio::Width width, std::uint16_t value) noexcept
    {
        if (width == portio::Width::word)
            writeWord(port, value);
        else
            touch(port);
    }

    // Writes this process's pending cells out now; false if that failed (they
    // stay pending).
    bool flush() noexcept;

    // What the last write-out could not save: the cells still pending and
    // why the state file took none of them.
    struct Unsaved {
        std::size_t words;
        std::string reason;
    };

    // The last write-out as a process ends; what it could not save is lost.
    // Where the system has already stopped a host thread in the middle of a
    // write-out, this one does that write-out again instead of waiting for it.
    std::optional<Unsaved> flushAtExit() noexcept;

    const BoardSettings& settings() const { return settings_; }

    // Set once, before the first access.
    void observeOwnWork(WorkObserver observer) noexcept { observer_ = observer; }

private:
    using Lock = std::unique_lock<AccessLock>;
    // Times the board's own work for the trace alone; pauses are the access clock's.
    using Clock = std::chrono::steady_clock;

    void reportMissingBase();
    bool isBoardPort(std::uint16_t port) const;
    std::uint16_t readWord(std::uint16_t port) noexcept;
    void writeWord(std::uint16_t port, std::uint16_t value) noexcept;
    // A byte access: the board ignores it, but it is an access all the same.
    void touch(std::uint16_t port) noexcept;
    void bringUpToDate();
    void load();
    void refresh();
    bool flushLocked(bool stateLockHeld = false);
    bool registersMoved() const;
    std::optional<Unsaved> unsaved() const;
    void report(const std::string& message);
    void noteOwnWork(OwnWork work, Clock::time_point began) const noexcept;

    const Clock::time_point made_ = Clock::now(); // the first load's work begins here
    const BoardSettings settings_;
    AccessLock mutex_;
    model::BoardModel model_;
    std::bitset<model::BoardModel::memoryWords> pending_;
    // The registers as this process last read or wrote them out: it moved
    // them since where they differ.
    model::BoardModel::Registers savedRegisters_;
    bool loaded_ = false;
    bool present_ = true;
    bool reported_ = false;
    bool stateLockHeld_ = false;
    std::string lastFailure_;
    std::optional<FileStamp> knownStamp_;
    AccessClock clock_;
    WorkObserver observer_ = nullptr;
};

} // namespace darozo::virt
