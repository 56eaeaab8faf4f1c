#include "launcher/host_program.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "user_text.hpp"

namespace darozo::tool {

namespace {

bool onlyFolders(const std::vector<std::filesystem::path>& tried)
{
    bool folder = false;
    for (const auto& path : tried) {
        std::error_code error;
        const auto status = std::filesystem::status(path, error);
        if (!std::filesystem::exists(status))
            continue;
        if (!std::filesystem::is_directory(status))
            return false;
        folder = true;
    }
    return folder;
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
    if (error == EACCES && onlyFolders(execCandidates(program)))
        return badInput(shown + ": is a folder, not a program");
    return badInput(shown + ": cannot run it (" + std::strerror(error) + ")");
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
