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

    // One write at the end of the file; false if not all of it got there.
    bool append(const char* data, std::size_t length) noexcept;

private:
    std::intptr_t handle_;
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
