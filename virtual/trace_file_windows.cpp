#include "trace_file.hpp"

#include <stdexcept>
#include <windows.h>

namespace darozo::virt {

namespace {

HANDLE handleOf(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

// A byte far past any trace's end: locking it keeps out other writers and
// no reader.
OVERLAPPED lockRegion()
{
    OVERLAPPED region{};
    region.Offset = 0xFFFFFFFE;
    region.OffsetHigh = 0x7FFFFFFF;
    return region;
}

} // namespace

// Append-only access puts every write at the end; Wine does that with a
// size check and a positioned write, which only the lock makes safe against
// another process doing the same.
TraceFile::TraceFile(const std::filesystem::path& path)
{
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open the trace file " + path.string() + " (error " +
                                 std::to_string(GetLastError()) + ")");
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

TraceFile::~TraceFile()
{
    CloseHandle(handleOf(handle_));
}

void TraceFile::lock() noexcept
{
    OVERLAPPED region = lockRegion();
    LockFileEx(handleOf(handle_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region);
}

void TraceFile::unlock() noexcept
{
    OVERLAPPED region = lockRegion();
    UnlockFileEx(handleOf(handle_), 0, 1, 0, &region);
}

std::uint64_t TraceFile::size() const noexcept
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handleOf(handle_), &size))
        return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t TraceFile::append(const char* data, std::size_t length) noexcept
{
    std::size_t done = 0;
    while (done < length) {
        const std::size_t left = length - done;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        const BOOL wrote = WriteFile(handleOf(handle_), data + done, chunk, &written, nullptr);
        if (!wrote || written == 0) {
            lastError_ = wrote ? ERROR_DISK_FULL : GetLastError();
            break;
        }
        done += written;
    }
    return done;
}

// The handle may only append, so it cannot cut the file; NTFS and FAT
// find room for a whole write before making it, so a write that does not
// fit leaves the file as it was, which is all this needs.
bool TraceFile::cutBackTo(std::uint64_t size) noexcept
{
    return this->size() == size;
}

std::string TraceFile::failure() const
{
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(lastError_), 0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    if (message.empty())
        message = "error " + std::to_string(lastError_);
    return message;
}

std::uint64_t currentProcessId() noexcept
{
    return GetCurrentProcessId();
}

std::string programPath()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        return "?";
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), text.data(), bytes, nullptr, nullptr);
    return text.empty() ? "?" : text;
}

std::optional<std::tm> utcTimeOf(std::time_t seconds) noexcept
{
    std::tm utc{};
    if (gmtime_s(&utc, &seconds) != 0)
        return std::nullopt;
    return utc;
}

void handleFork(void (*)(), void (*)(), void (*)()) noexcept {}

} // namespace darozo::virt
