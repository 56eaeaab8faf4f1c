#include "shared_board.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

#include "board_state_file.hpp"
#include "module_pin.hpp"

namespace darozo::virt {

namespace {

constexpr std::uint16_t dataRegister = 0;
constexpr auto retryDelay = std::chrono::seconds(1);
constexpr auto exitWait = std::chrono::seconds(2);

std::optional<std::filesystem::file_time_type> stampOf(const std::filesystem::path& path)
{
    std::error_code error;
    const auto stamp = std::filesystem::last_write_time(path, error);
    if (error)
        return std::nullopt;
    return stamp;
}

} // namespace

SharedBoard::SharedBoard(BoardSettings settings) : settings_(std::move(settings)) {}

SharedBoard::~SharedBoard()
{
    {
        Lock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable())
        writer_.join();
    Lock lock(mutex_);
    flushLocked();
}

bool SharedBoard::isBoardPort(std::uint16_t port) const
{
    return port >= settings_.base && port < std::uint32_t{settings_.base} + BoardModel::registerPorts;
}

std::uint16_t SharedBoard::read(std::uint16_t port, Width width) noexcept
{
    if (!isBoardPort(port))
        return allOnes(width);
    Lock lock(mutex_);
    bringUpToDate(Clock::now());
    return model_.read(static_cast<std::uint16_t>(port - settings_.base), width);
}

void SharedBoard::write(std::uint16_t port, Width width, std::uint16_t value) noexcept
{
    if (!isBoardPort(port))
        return;
    const auto offset = static_cast<std::uint16_t>(port - settings_.base);
    const auto now = Clock::now();
    Lock lock(mutex_);
    bringUpToDate(now);
    const std::uint16_t addressBefore = model_.addressRegister();
    model_.write(offset, width, value);
    // The model steps its address exactly when a data write completes a cell.
    if (offset != dataRegister || model_.addressRegister() == addressBefore)
        return;
    const bool wasIdle = pending_.none();
    pending_.set(addressBefore & (BoardModel::memoryWords - 1));
    lastWrite_ = now;
    if (!wasIdle || !persistent_)
        return;
    if (!writer_.joinable()) {
        try {
            pinThisModule();
            writer_ = std::thread([this] { writerLoop(); });
        } catch (const std::exception& error) {
            report(std::string("cannot start the state writer: ") + error.what());
        }
    }
    wake_.notify_all();
}

void SharedBoard::bringUpToDate(Clock::time_point now)
{
    if (!loaded_)
        load();
    else if (now - lastAccess_ >= settings_.quietPeriod)
        refresh();
    lastAccess_ = now;
}

void SharedBoard::load()
{
    loaded_ = true;
    try {
        const auto stamp = stampOf(settings_.statePath);
        BoardStateFile(settings_.statePath).load(model_);
        knownStamp_ = stamp;
    } catch (const std::exception& error) {
        persistent_ = false;
        model_.memory().fill(0);
        report(std::string(error.what()) + "; this process's board memory is not kept");
    }
}

void SharedBoard::refresh()
{
    if (!persistent_)
        return;
    const auto stamp = stampOf(settings_.statePath);
    if (stamp == knownStamp_)
        return;
    try {
        BoardModel current;
        BoardStateFile(settings_.statePath).load(current);
        for (std::uint32_t word = 0; word < BoardModel::memoryWords; ++word) {
            if (!pending_.test(word))
                model_.memory()[word] = current.memory()[word];
        }
        knownStamp_ = stamp;
    } catch (const std::exception& error) {
        report(error.what());
    }
}

bool SharedBoard::flushLocked()
{
    if (!persistent_ || pending_.none())
        return true;
    try {
        const BoardStateFile file(settings_.statePath);
        const StateLock stateLock(settings_.statePath);
        BoardModel merged;
        file.load(merged);
        for (std::uint32_t word = 0; word < BoardModel::memoryWords; ++word) {
            if (pending_.test(word))
                merged.memory()[word] = model_.memory()[word];
            else
                model_.memory()[word] = merged.memory()[word];
        }
        file.save(merged);
        pending_.reset();
        knownStamp_ = stampOf(settings_.statePath);
        return true;
    } catch (const std::exception& error) {
        report(error.what());
        retryAfter_ = Clock::now() + retryDelay;
        return false;
    }
}

bool SharedBoard::flush() noexcept
{
    Lock lock(mutex_);
    return flushLocked();
}

void SharedBoard::flushAtExit() noexcept
{
    Lock lock(mutex_, exitWait);
    if (!lock)
        return;
    stopping_ = true;
    flushLocked();
    wake_.notify_all();
}

void SharedBoard::writerLoop()
{
    Lock lock(mutex_);
    while (!stopping_) {
        if (pending_.none()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = std::max(lastWrite_ + settings_.quietPeriod, retryAfter_);
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        flushLocked();
    }
}

void SharedBoard::report(const std::string& message)
{
    if (reported_)
        return;
    reported_ = true;
    std::fprintf(stderr, "darozo32 virtual board: %s\n", message.c_str());
}

} // namespace darozo::virt
