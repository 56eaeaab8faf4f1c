#include "shared_board.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "board_state_file.hpp"
#include "folder.hpp"
#include "platform.hpp"

namespace darozo::virt {

namespace {

constexpr std::uint16_t dataRegister = board::dataRegisterOffset;
constexpr std::uint16_t resetRegister = board::resetRegisterOffset;
constexpr int saveAttempts = 5;
constexpr auto saveRetryPause = std::chrono::milliseconds(20);

// The state lock, with a note that this process holds it: a thread stopped
// at exit while holding it leaves it to the exit handler.
class NotedStateLock {
public:
    NotedStateLock(const std::filesystem::path& statePath, LockFor use, bool& held)
        : lock_(statePath, use), held_(held)
    {
        held_ = true;
    }
    ~NotedStateLock() { held_ = false; }
    NotedStateLock(const NotedStateLock&) = delete;
    NotedStateLock& operator=(const NotedStateLock&) = delete;

private:
    StateLock lock_;
    bool& held_;
};

// On Windows a file cannot be replaced while a reader that did not take the
// state lock has it open; such a reader is done within moments. A refused
// place stays refused.
void saveWithRetries(const BoardStateFile& file, const model::BoardModel& board)
{
    for (int attempt = 1;; ++attempt) {
        try {
            file.save(board);
            return;
        } catch (const common::RefusedPlace&) {
            throw;
        } catch (const std::exception&) {
            if (attempt == saveAttempts)
                throw;
            std::this_thread::sleep_for(saveRetryPause);
        }
    }
}

} // namespace

SharedBoard::SharedBoard(BoardSettings settings)
    : settings_(std::move(settings)), clock_(settings_.quietPeriod)
{
    reportMissingBase();
}

SharedBoard::SharedBoard(BoardSettings settings, const std::chrono::nanoseconds& clock)
    : settings_(std::move(settings)), clock_(settings_.quietPeriod, clock)
{
    reportMissingBase();
}

void SharedBoard::reportMissingBase()
{
    if (!settings_.base) {
        present_ = false;
        report((settings_.whyNoBase.empty() ? std::string("no base port is set") : settings_.whyNoBase) +
               "; no virtual board answers");
    }
}

SharedBoard::~SharedBoard()
{
    Lock lock(mutex_);
    flushLocked();
}

bool SharedBoard::isBoardPort(std::uint16_t port) const
{
    return settings_.base && port >= *settings_.base && port < std::uint32_t{*settings_.base} + board::registerPorts;
}

inline void SharedBoard::bringUpToDate()
{
    const bool paused = clock_.pausedBeforeThisAccess();
    if (!loaded_) [[unlikely]] {
        load();
        noteOwnWork(OwnWork::load, made_);
    } else if (paused) [[unlikely]] {
        const auto began = Clock::now();
        refresh();
        noteOwnWork(OwnWork::reload, began);
    }
}

std::uint16_t SharedBoard::readWord(std::uint16_t port) noexcept
{
    if (!isBoardPort(port))
        return portio::allOnes(portio::Width::word);
    Lock lock(mutex_);
    bringUpToDate();
    if (!present_)
        return portio::allOnes(portio::Width::word);
    return model_.readWord(static_cast<std::uint16_t>(port - *settings_.base));
}

void SharedBoard::writeWord(std::uint16_t port, std::uint16_t value) noexcept
{
    if (!isBoardPort(port))
        return;
    const auto offset = static_cast<std::uint16_t>(port - *settings_.base);
    Lock lock(mutex_);
    bringUpToDate();
    if (!present_)
        return;
    const std::uint16_t addressBefore = model_.addressRegister();
    model_.writeWord(offset, value);
    if (offset == resetRegister) {
        const bool writesOut = pending_.any() || registersMoved();
        const auto began = writesOut && observer_ != nullptr ? Clock::now() : made_;
        flushLocked();
        if (writesOut)
            noteOwnWork(OwnWork::writeOut, began);
        return;
    }
    // The model steps its address exactly when a data write completes a cell.
    if (offset == dataRegister && model_.addressRegister() != addressBefore)
        pending_.set(addressBefore & (model::BoardModel::memoryWords - 1));
}

void SharedBoard::touch(std::uint16_t port) noexcept
{
    if (!isBoardPort(port))
        return;
    Lock lock(mutex_);
    bringUpToDate();
}

void SharedBoard::noteOwnWork(OwnWork work, Clock::time_point began) const noexcept
{
    if (observer_ != nullptr)
        observer_(work, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began));
}

void SharedBoard::load()
{
    loaded_ = true;
    try {
        // Stamped before it is read: a reader may hold no lock (there is
        // none where no writer has come), and a file replaced meanwhile is
        // then only read again.
        knownStamp_ = stampOf(settings_.statePath);
        const NotedStateLock stateLock(settings_.statePath, LockFor::reading, stateLockHeld_);
        BoardStateFile(settings_.statePath).load(model_);
        savedRegisters_ = model_.registers();
    } catch (const common::RefusedPlace& refusal) {
        present_ = false;
        report(std::string(refusal.what()) + "; no virtual board answers");
    } catch (const std::exception& error) {
        present_ = false;
        report(std::string(error.what()) + "; no virtual board answers until it is repaired or removed");
    }
}

void SharedBoard::refresh()
{
    if (!present_)
        return;
    const auto stamp = stampOf(settings_.statePath);
    if (stamp == knownStamp_)
        return;
    try {
        const NotedStateLock stateLock(settings_.statePath, LockFor::reading, stateLockHeld_);
        model::BoardModel current;
        BoardStateFile(settings_.statePath).load(current);
        for (std::uint32_t word = 0; word < model::BoardModel::memoryWords; ++word) {
            if (!pending_.test(word))
                model_.memory()[word] = current.memory()[word];
        }
        if (!registersMoved()) {
            model_.setRegisters(current.registers());
            savedRegisters_ = current.registers();
        }
        knownStamp_ = stamp;
    } catch (const std::exception& error) {
        report(error.what());
    }
}

bool SharedBoard::flushLocked(bool stateLockHeld)
{
    if (!present_ || (pending_.none() && !registersMoved()))
        return true;
    // Registers alone are kept only where the state can be written: a
    // reader of a state on a read-only place keeps its own, as it did when
    // every process had its own, and makes nothing there.
    const bool registersAlone = pending_.none();
    if (registersAlone && stateFolderWriteError(settings_.statePath) != 0)
        return true;
    try {
        const BoardStateFile file(settings_.statePath);
        std::optional<NotedStateLock> stateLock;
        if (!stateLockHeld)
            stateLock.emplace(settings_.statePath, LockFor::writing, stateLockHeld_);
        model::BoardModel merged;
        file.load(merged);
        for (std::uint32_t word = 0; word < model::BoardModel::memoryWords; ++word) {
            if (pending_.test(word))
                merged.memory()[word] = model_.memory()[word];
            else
                model_.memory()[word] = merged.memory()[word];
        }
        if (registersMoved())
            merged.setRegisters(model_.registers());
        else
            model_.setRegisters(merged.registers());
        saveWithRetries(file, merged);
        pending_.reset();
        savedRegisters_ = merged.registers();
        knownStamp_ = stampOf(settings_.statePath);
        return true;
    } catch (const StateNotWritable& error) {
        if (registersAlone)
            return true;
        lastFailure_ = error.what();
        report(lastFailure_);
        return false;
    } catch (const std::exception& error) {
        lastFailure_ = error.what();
        report(lastFailure_);
        return false;
    }
}

bool SharedBoard::registersMoved() const
{
    return model_.registers() != savedRegisters_;
}

std::optional<SharedBoard::Unsaved> SharedBoard::unsaved() const
{
    if (pending_.none())
        return std::nullopt;
    return Unsaved{pending_.count(), lastFailure_};
}

bool SharedBoard::flush() noexcept
{
    Lock lock(mutex_);
    return flushLocked();
}

std::optional<SharedBoard::Unsaved> SharedBoard::flushAtExit() noexcept
{
    Lock lock(mutex_, std::defer_lock);
    if (!otherThreadsAreGoneAtExit()) {
        lock.lock();
    } else if (!lock.try_lock()) {
        // A host thread was stopped while it held the board, perhaps inside
        // a write-out that it can never finish. The cells are still pending,
        // so writing them again is safe; if it held the state lock, that lock
        // is this process's until it ends.
        flushLocked(stateLockHeld_);
        return unsaved();
    }
    flushLocked();
    return unsaved();
}

void SharedBoard::report(const std::string& message)
{
    if (reported_)
        return;
    reported_ = true;
    std::fprintf(stderr, "darozo32 virtual board: %s\n", message.c_str());
}

} // namespace darozo::virt
