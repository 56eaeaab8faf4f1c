#include "launcher/host_program.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

namespace {

// The fields of an ELF file of either class, each read within the file's
// bounds; a field past its end reads as nothing.
class ElfFile {
public:
    explicit ElfFile(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    bool wide() const { return bytes_[4] == 2; }

    std::optional<std::uint64_t> field(std::uint64_t at, std::uint64_t width) const
    {
        if (at > bytes_.size() || width > bytes_.size() - at)
            return std::nullopt;
        // Within the bytes, so within size_t.
        const auto first = static_cast<std::size_t>(at);
        std::uint64_t value = 0;
        for (auto byte = static_cast<std::size_t>(width); byte-- > 0;)
            value = value << 8 | bytes_[first + byte];
        return value;
    }
    // A field 4 bytes wide in a 32-bit file and 8 in a 64-bit one.
    std::optional<std::uint64_t> word(std::uint64_t at) const { return field(at, wide() ? 8 : 4); }

    // The string at `at` of a string table, up to its NUL, within the table.
    std::optional<std::string_view> string(std::uint64_t table, std::uint64_t tableSize, std::uint64_t at) const
    {
        if (table > bytes_.size() || tableSize > bytes_.size() - table || at >= tableSize)
            return std::nullopt;
        const auto* start = reinterpret_cast<const char*>(bytes_.data() + static_cast<std::size_t>(table + at));
        const std::string_view rest(start, static_cast<std::size_t>(tableSize - at));
        const auto end = rest.find('\0');
        return end == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(rest.substr(0, end));
    }

private:
    std::span<const unsigned char> bytes_;
};

struct Section {
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t link;
};

constexpr std::uint32_t dynamicSection = 6;   // SHT_DYNAMIC
constexpr std::uint32_t dynamicSymbols = 11;  // SHT_DYNSYM
constexpr std::uint64_t needed = 1;           // DT_NEEDED
// More sections than any program has: the loop stays bounded by the file.
constexpr std::uint64_t mostSections = 0x10000;

} // namespace

std::optional<ElfPortUse> elfPortUse(std::span<const unsigned char> bytes)
{
    constexpr unsigned char magic[] = {0x7F, 'E', 'L', 'F'};
    if (bytes.size() < 0x40 || !std::equal(std::begin(magic), std::end(magic), bytes.begin()) ||
        (bytes[4] != 1 && bytes[4] != 2) || bytes[5] != 1)
        return std::nullopt;
    const ElfFile elf(bytes);
    const bool wide = elf.wide();
    const auto tableAt = elf.word(wide ? 0x28 : 0x20);
    const auto entrySize = elf.field(wide ? 0x3A : 0x2E, 2);
    const auto count = elf.field(wide ? 0x3C : 0x30, 2);
    if (!tableAt || !entrySize || !count || *count == 0 || *count > mostSections ||
        *entrySize < (wide ? 0x40u : 0x28u) || *tableAt > bytes.size() ||
        *count * *entrySize > bytes.size() - *tableAt)
        return std::nullopt;

    const auto section = [&](std::uint64_t index) -> std::optional<Section> {
        const std::uint64_t at = *tableAt + index * *entrySize;
        const auto type = elf.field(at + 4, 4);
        const auto offset = elf.word(at + (wide ? 24 : 16));
        const auto size = elf.word(at + (wide ? 32 : 20));
        const auto link = elf.field(at + (wide ? 40 : 24), 4);
        if (!type || !offset || !size || !link || *link >= *count)
            return std::nullopt;
        return Section{static_cast<std::uint32_t>(*type), *offset, *size, static_cast<std::uint32_t>(*link)};
    };

    ElfPortUse use{false, false};
    bool dynamic = false;
    for (std::uint64_t index = 0; index < *count; ++index) {
        const auto found = section(index);
        if (!found)
            return std::nullopt;
        if (found->type != dynamicSection && found->type != dynamicSymbols)
            continue;
        if (found->offset > bytes.size() || found->size > bytes.size() - found->offset)
            return std::nullopt;
        const auto strings = section(found->link);
        if (!strings)
            return std::nullopt;
        const std::uint64_t entry = found->type == dynamicSection ? (wide ? 16 : 8) : (wide ? 24 : 16);
        for (std::uint64_t at = found->offset; found->size >= entry && at <= found->offset + found->size - entry;
             at += entry) {
            if (found->type == dynamicSection) {
                dynamic = true;
                const auto tag = elf.word(at);
                const auto value = elf.word(at + (wide ? 8 : 4));
                if (!tag || !value)
                    return std::nullopt;
                if (*tag != needed)
                    continue;
                const auto name = elf.string(strings->offset, strings->size, *value);
                if (!name)
                    return std::nullopt;
                use.loadsTheLibrary = use.loadsTheLibrary || name->starts_with("libdarozo32.so");
            } else {
                // An undefined symbol: one the program imports.
                const auto nameAt = elf.field(at, 4);
                const auto definedIn = elf.field(at + (wide ? 6 : 14), 2);
                if (!nameAt || !definedIn)
                    return std::nullopt;
                if (*definedIn != 0)
                    continue;
                const auto name = elf.string(strings->offset, strings->size, *nameAt);
                if (!name)
                    return std::nullopt;
                use.asksForPortRights = use.asksForPortRights || *name == "ioperm" || *name == "iopl";
            }
        }
    }
    if (!dynamic)
        return std::nullopt;
    return use;
}

} // namespace darozo::tool
