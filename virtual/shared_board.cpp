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

SharedBoard::SharedBoard(BoardSettings settings) : settings_(std::move(settings))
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

std::uint16_t SharedBoard::read(std::uint16_t port, portio::Width width) noexcept
{
    if (!isBoardPort(port))
        return portio::allOnes(width);
    Lock lock(mutex_);
    bringUpToDate(Clock::now());
    if (!present_)
        return portio::allOnes(width);
    return model_.read(static_cast<std::uint16_t>(port - *settings_.base), width);
}

void SharedBoard::write(std::uint16_t port, portio::Width width, std::uint16_t value) noexcept
{
    if (!isBoardPort(port))
        return;
    const auto offset = static_cast<std::uint16_t>(port - *settings_.base);
    const auto now = Clock::now();
    Lock lock(mutex_);
    bringUpToDate(now);
    if (!present_)
        return;
    const std::uint16_t addressBefore = model_.addressRegister();
    model_.write(offset, width, value);
    if (offset == resetRegister && width == portio::Width::word) {
        const bool writesOut = present_ && pending_.any();
        const auto began = writesOut && observer_ != nullptr ? Clock::now() : now;
        flushLocked();
        if (writesOut)
            noteOwnWork(OwnWork::writeOut, began);
        return;
    }
    // The model steps its address exactly when a data write completes a cell.
    if (offset == dataRegister && model_.addressRegister() != addressBefore)
        pending_.set(addressBefore & (model::BoardModel::memoryWords - 1));
}

void SharedBoard::bringUpToDate(Clock::time_point now)
{
    if (!loaded_) {
        load();
        noteOwnWork(OwnWork::load, std::min(made_, now));
    } else if (now - lastAccess_ >= settings_.quietPeriod) {
        refresh();
        noteOwnWork(OwnWork::reload, now);
    }
    lastAccess_ = now;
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
        const NotedStateLock stateLock(settings_.statePath, LockFor::reading, stateLockHeld_);
        BoardStateFile(settings_.statePath).load(model_);
        knownStamp_ = stampOf(settings_.statePath);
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
        knownStamp_ = stampOf(settings_.statePath);
    } catch (const std::exception& error) {
        report(error.what());
    }
}

bool SharedBoard::flushLocked(bool stateLockHeld)
{
    if (!present_ || pending_.none())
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
        saveWithRetries(file, merged);
        pending_.reset();
        knownStamp_ = stampOf(settings_.statePath);
        return true;
    } catch (const std::exception& error) {
        lastFailure_ = error.what();
        report(lastFailure_);
        return false;
    }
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
