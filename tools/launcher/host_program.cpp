#include "launcher/host_program.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "user_text.hpp"

namespace darozo::tool {

namespace {

std::filesystem::file_status statusOf(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::status(path, error);
}

// What exec found of PROGRAM that is not a regular file, when it found
// nothing else: "a folder", "a FIFO"...; nothing if it found a regular file,
// or nothing at all.
std::optional<std::string> onlyOtherThanFiles(const std::vector<std::filesystem::path>& tried)
{
    std::optional<std::string> found;
    for (const auto& path : tried) {
        const auto status = statusOf(path);
        using std::filesystem::file_type;
        switch (status.type()) {
        case file_type::not_found:
        case file_type::none:
            continue;
        case file_type::regular:
            return std::nullopt;
        case file_type::directory:
            found = found.value_or("a folder");
            continue;
        case file_type::fifo:
            found = found.value_or("a FIFO");
            continue;
        case file_type::socket:
            found = found.value_or("a socket");
            continue;
        case file_type::block:
        case file_type::character:
            found = found.value_or("a device");
            continue;
        default:
            found = found.value_or("not a regular file");
            continue;
        }
    }
    return found;
}

std::string notAProgram(const std::string& kind)
{
    return kind == "a folder" ? "is a folder, not a program" : "is " + kind + ", not a regular file, not a program";
}

// The loader an ELF program names (PT_INTERP), if the start of its file
// holds it.
std::optional<std::string> elfLoader(const std::vector<unsigned char>& start)
{
    if (start.size() < 64 || start[0] != 0x7F || start[1] != 'E' || start[2] != 'L' || start[3] != 'F' ||
        start[5] != 1)
        return std::nullopt;
    const bool wide = start[4] == 2;
    const std::uint64_t headers = wide ? littleEndian(start, 32, 8) : littleEndian(start, 28, 4);
    const std::uint64_t entrySize = littleEndian(start, wide ? 54 : 42, 2);
    const std::uint64_t entries = littleEndian(start, wide ? 56 : 44, 2);
    constexpr std::uint64_t interpreterEntry = 3; // PT_INTERP
    for (std::uint64_t index = 0; index < entries; ++index) {
        const std::uint64_t entry = headers + index * entrySize;
        if (entrySize < (wide ? 56u : 32u) || entry + entrySize > start.size())
            return std::nullopt;
        const auto at = static_cast<std::size_t>(entry);
        if (littleEndian(start, at, 4) != interpreterEntry)
            continue;
        const std::uint64_t offset = wide ? littleEndian(start, at + 8, 8) : littleEndian(start, at + 4, 4);
        const std::uint64_t size = wide ? littleEndian(start, at + 32, 8) : littleEndian(start, at + 16, 4);
        if (size < 2 || offset + size > start.size())
            return std::nullopt;
        return std::string(start.begin() + static_cast<std::ptrdiff_t>(offset),
                           start.begin() + static_cast<std::ptrdiff_t>(offset + size - 1));
    }
    return std::nullopt;
}

// What is missing when exec finds a regular file and still says ENOENT:
// the interpreter of a script's #! line, or the loader of a program.
std::optional<std::string> missingStarter(const std::vector<std::filesystem::path>& tried)
{
    for (const auto& path : tried) {
        if (!std::filesystem::is_regular_file(statusOf(path)))
            continue;
        const auto start = regularFileStart(path, 4096);
        if (!start)
            return std::nullopt;
        if (start->size() > 2 && (*start)[0] == '#' && (*start)[1] == '!') {
            auto line = std::string_view(reinterpret_cast<const char*>(start->data()), start->size()).substr(2);
            line = line.substr(0, line.find('\n'));
            const auto first = line.find_first_not_of(" \t");
            if (first == std::string_view::npos)
                return "it is a script whose #! line names no interpreter";
            line = line.substr(first);
            const auto interpreter = line.substr(0, line.find_first_of(" \t\r"));
            return "it is a script whose interpreter " + common::quoted(interpreter) + " (its #! line) " +
                   (std::filesystem::exists(statusOf(std::string(interpreter)))
                        ? "cannot be run (" + std::string(std::strerror(ENOENT)) + ")"
                        : std::string("is missing"));
        }
        if (const auto loader = elfLoader(*start))
            return "it is a program whose loader " + common::quoted(*loader) +
                   " is missing (a program for another system or width?)";
        return std::nullopt;
    }
    return std::nullopt;
}

bool runnable(const std::filesystem::path& path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    using std::filesystem::perms;
    return std::filesystem::is_regular_file(status) &&
           (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

} // namespace

std::uint64_t littleEndian(std::span<const unsigned char> bytes, std::size_t at, std::size_t length)
{
    std::uint64_t value = 0;
    for (std::size_t index = length; index-- > 0;)
        value = value << 8 | bytes[at + index];
    return value;
}

std::vector<std::filesystem::path> execCandidates(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return {program};
    const char* search = std::getenv("PATH");
    const std::string_view folders = search != nullptr ? search : "/bin:/usr/bin";
    std::vector<std::filesystem::path> tried;
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string_view folder = folders.substr(start, end - start);
        tried.push_back(std::filesystem::path(folder.empty() ? "." : folder) / program);
        start = end + 1;
    }
    return tried;
}

std::optional<std::filesystem::path> findProgram(const std::string& program)
{
    for (const auto& path : execCandidates(program)) {
        if (runnable(path))
            return path;
    }
    return std::nullopt;
}

ToolError programNotStarted(const std::string& program, int error)
{
    const std::string shown = "PROGRAM " + common::quoted(program);
    const auto tried = execCandidates(program);
    if (error == EACCES) {
        if (const auto kind = onlyOtherThanFiles(tried))
            return badInput(shown + ": " + notAProgram(*kind));
    }
    if (error == ENOENT) {
        if (const auto missing = missingStarter(tried))
            return badInput(shown + ": " + *missing);
    }
    return badInput(shown + ": cannot run it (" + std::strerror(error) + ")");
}

std::optional<ToolError> unreadableProgram(const std::string& program)
{
    const auto status = statusOf(program);
    if (std::filesystem::is_regular_file(status))
        return std::nullopt;
    if (!std::filesystem::exists(status))
        return badInput("PROGRAM " + common::quoted(program) + ": cannot run it (" + std::strerror(ENOENT) + ")");
    return badInput("PROGRAM " + common::quoted(program) + ": " + notAProgram(*onlyOtherThanFiles({program})));
}

std::optional<std::vector<unsigned char>> regularFileStart(const std::filesystem::path& path, std::size_t size)
{
    if (!std::filesystem::is_regular_file(statusOf(path)))
        return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::vector<unsigned char> start(size);
    file.read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return start;
}

} // namespace darozo::tool
