#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace darozo::virt {

// The trace file as one process adds to it, shared with any other process
// tracing to the same file. Each platform's source defines it.
class TraceFile {
public:
    // Opens (or creates) the file for appending; throws if it cannot.
    explicit TraceFile(const std::filesystem::path& path);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Held, against every other process tracing to the file, from the size
    // check to the end of the write.
    void lock() noexcept;
    void unlock() noexcept;

    std::uint64_t size() const noexcept;

    // Writes at the end of the file; how many bytes got there: all of them,
    // unless the system refused the rest (failure() says why).
    std::size_t append(const char* data, std::size_t length) noexcept;

    // Cuts the file back to `size` bytes, where a short write left part of a
    // record; false if it cannot.
    bool cutBackTo(std::uint64_t size) noexcept;

    // The system's reason for the last append that fell short, as a user
    // reads it ("No space left on device").
    std::string failure() const;

private:
    std::intptr_t handle_;
    unsigned long lastError_ = 0;
};

std::uint64_t currentProcessId() noexcept;

// This process's program file, for the reader to tell processes apart.
std::string programPath();

// The calendar time in UTC, without gmtime's own buffer, which the host may
// be using; nothing if the system cannot tell.
std::optional<std::tm> utcTimeOf(std::time_t seconds) noexcept;

// fork() copies the trace into the child (Linux; nothing elsewhere).
void handleFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

} // namespace darozo::virt
