#include "atomic_file.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <windows.h>

namespace darozo::common {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what, DWORD error)
{
    char reason[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, reason,
                   sizeof reason, nullptr);
    std::string text = reason;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    throw std::runtime_error(path.string() + ": " + what + " (" + text + ")");
}

bool writeAll(HANDLE file, std::string_view content)
{
    while (!content.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 20));
        DWORD done = 0;
        if (!WriteFile(file, content.data(), chunk, &done, nullptr) || done == 0)
            return false;
        content.remove_prefix(done);
    }
    return true;
}

std::filesystem::path folderOf(const std::filesystem::path& path)
{
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

} // namespace

// The path is used as it is; the folder's access is Windows' own affair.
struct FileReplacement::Place {
    std::filesystem::path path;
};

FileReplacement::FileReplacement(const std::filesystem::path& path) : FileReplacement(path, nullptr) {}

FileReplacement::FileReplacement(const std::filesystem::path& path, const OwnFile& own) : FileReplacement(path, &own)
{
}

// A file that is not there yet is no device: its folder must be one, and is
// looked for here too, so that a caller learns before it does the work.
FileReplacement::FileReplacement(const std::filesystem::path& path, const OwnFile*)
    : place_(std::make_unique<Place>(Place{path}))
{
    std::error_code unknown;
    if (!std::filesystem::exists(path, unknown) && !std::filesystem::is_directory(folderOf(path), unknown))
        fail(path, "its folder " + folderOf(path).string() + " cannot be opened", ERROR_PATH_NOT_FOUND);
}

FileReplacement::~FileReplacement() = default;

void FileReplacement::replaceWith(std::string_view content) const
{
    replaceWith([content](const ContentWriter& write) { write(content); });
}

void FileReplacement::replaceWith(const ContentProducer& produce) const
{
    const auto& path = place_->path;
    const auto writeTo = [&path](HANDLE file) -> ContentWriter {
        return [&path, file](std::string_view piece) {
            if (!writeAll(file, piece))
                fail(path, "cannot be written", GetLastError());
        };
    };
    // A device (NUL, CON) or a pipe is written as it is.
    if (HANDLE existing = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        existing != INVALID_HANDLE_VALUE) {
        if (GetFileType(existing) != FILE_TYPE_DISK) {
            try {
                produce(writeTo(existing));
            } catch (...) {
                CloseHandle(existing);
                throw;
            }
            CloseHandle(existing);
            return;
        }
        CloseHandle(existing);
    }
    // Messages name the file and its folder, never the temporary file, which
    // is gone by then.
    const auto folder = folderOf(path);
    if (std::error_code unknown; !std::filesystem::is_directory(folder, unknown))
        fail(path, "its folder " + folder.string() + " cannot be opened", ERROR_PATH_NOT_FOUND);
    // Appended piece by piece: GCC 12 takes "." + std::to_string(...) for an
    // overlapping copy (-Wrestrict) when it optimises.
    auto temporary = path;
    temporary += ".";
    temporary += std::to_string(GetCurrentProcessId());
    temporary += ".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        fail(path, "no new file can be made in its folder " + folder.string(), GetLastError());
    try {
        produce(writeTo(file));
    } catch (...) {
        CloseHandle(file);
        DeleteFileW(temporary.c_str());
        throw;
    }
    if (!FlushFileBuffers(file)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        DeleteFileW(temporary.c_str());
        fail(path, "cannot be written", error);
    }
    CloseHandle(file);
    if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(temporary.c_str());
        fail(path, "cannot be replaced", error);
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view content)
{
    FileReplacement(path).replaceWith(content);
}

void writeFileAtomically(const std::filesystem::path& path, const ContentProducer& produce)
{
    FileReplacement(path).replaceWith(produce);
}

} // namespace darozo::common
