#include "board_state_file.hpp"

#include "atomic_file.hpp"
#include "environment_variables.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <stdexcept>
#include <string>
#include <system_error>

namespace darozo::virt {

namespace {

constexpr std::array<char, 8> magic{'D', 'R', 'Z', 'B', 'O', 'A', 'R', 'D'};
constexpr std::size_t cellBytes = 3;
constexpr std::size_t cellsSize = model::BoardModel::memoryWords * cellBytes;
constexpr std::size_t checkBytes = 4;

// What a save writes: after the magic this version, the board's registers
// (the address register, the half-done flag, the latched first half), the
// cells and a check sum. Versions 0 (cells alone) and 1 (cells and a check
// sum) had no version byte and are told by their size; they kept no
// registers, which load at their power-on values.
constexpr std::uint8_t formatVersion = 2;
constexpr std::size_t registersSize = 5;

struct Layout {
    std::size_t registers; // 0: no registers kept
    std::size_t cells;
    bool checked;
    constexpr std::size_t size() const { return cells + cellsSize + (checked ? checkBytes : 0); }
};
constexpr Layout layouts[] = {
    {0, magic.size(), false},
    {0, magic.size(), true},
    {magic.size() + 1, magic.size() + 1 + registersSize, true},
};
constexpr const Layout& current = layouts[formatVersion];
constexpr std::size_t fileSize = current.size();

std::uint32_t littleEndian(const unsigned char* bytes, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t index = 0; index < count; ++index)
        value |= std::uint32_t{bytes[index]} << (8 * index);
    return value;
}

void putLittleEndian(std::string& bytes, std::uint32_t value, std::size_t count)
{
    for (std::size_t index = 0; index < count; ++index)
        bytes.push_back(static_cast<char>((value >> (8 * index)) & 0xFF));
}

std::runtime_error stateError(const std::filesystem::path& path, const std::string& what)
{
    return std::runtime_error("virtual board state " + path.string() + ": " + what);
}

// CRC-32 (IEEE 802.3, reflected), so that damage inside the cells is found
// and not taken for data.
std::uint32_t checksum(std::string_view bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        // The cast keeps a negative char from being sign-extended into the upper bits of crc.
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

} // namespace

std::filesystem::path defaultStatePath()
{
    if (const char* chosen = std::getenv(common::environment::virtualState); chosen != nullptr && *chosen != '\0')
        return chosen;
    return userStateDirectory() / "darozo32" / "virtual-board.state";
}

std::filesystem::path lockPathFor(const std::filesystem::path& statePath)
{
    auto lockPath = statePath;
    // Appends to the file name itself, where /= would add a path component: x.state becomes
    // x.state.lock in the same folder.
    lockPath += ".lock";
    return lockPath;
}

namespace {

// A service or a cron job may run with a HOME that does not exist; a home
// folder is the system's to make, never the board's.
void refuseToMakeAHome(const std::filesystem::path& folder)
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return;
    const auto homeFolder = std::filesystem::path(home).lexically_normal();
    const auto inside = folder.lexically_normal();
    const auto [homeEnd, insideEnd] = std::mismatch(homeFolder.begin(), homeFolder.end(), inside.begin(), inside.end());
    if (homeEnd != homeFolder.end() && !(std::next(homeEnd) == homeFolder.end() && homeEnd->empty()))
        return;
    std::error_code unknown;
    if (std::filesystem::exists(homeFolder, unknown) || unknown)
        return;
    throw std::runtime_error("the home folder " + std::string(home) + " (HOME) does not exist, and the folder " +
                             folder.string() + " for " + std::string(boardState.what) + " would be in it; name " +
                             "another state with " + std::string(boardState.placedWith));
}

} // namespace

void makeStateFolder(const std::filesystem::path& statePath)
{
    const auto folder = statePath.parent_path();
    refuseToMakeAHome(folder);
    try {
        common::makeFolders(folder);
    } catch (const std::system_error& error) {
        throw std::runtime_error("the folder " + folder.string() + " for " + std::string(boardState.what) +
                                 " cannot be made (" + error.what() + "); " + boardState.chooseAnother());
    }
}

// The words of a FileReplacement that fails to make its temporary file.
StateNotWritable::StateNotWritable(const std::filesystem::path& statePath, const std::string& reason)
    : std::runtime_error("virtual board state " + statePath.string() + ": no new file can be made in its folder " +
                         statePath.parent_path().string() + " (" + reason + ")")
{
}

void checkStateWritable(const std::filesystem::path& statePath)
{
    makeStateFolder(statePath);
    const StateLock probe(statePath, LockFor::writing);
    if (const int error = stateFolderWriteError(statePath); error != 0)
        throw StateNotWritable(statePath, std::strerror(error));
}

BoardStateFile::BoardStateFile(std::filesystem::path path) : path_(std::move(path)) {}

std::string encodeStateFile(const model::BoardModel& board)
{
    std::string bytes(magic.begin(), magic.end());
    bytes.reserve(fileSize);
    bytes.push_back(static_cast<char>(formatVersion));
    const auto registers = board.registers();
    putLittleEndian(bytes, registers.address, 2);
    bytes.push_back(registers.secondHalf ? 1 : 0);
    putLittleEndian(bytes, registers.firstHalf, 2);
    for (const std::uint32_t cell : board.memory())
        putLittleEndian(bytes, cell, cellBytes);
    putLittleEndian(bytes, checksum(bytes), checkBytes);
    return bytes;
}

void decodeStateFile(std::string_view bytes, model::BoardModel& board)
{
    const Layout* layout = nullptr;
    for (const Layout& candidate : layouts) {
        if (bytes.size() == candidate.size())
            layout = &candidate;
    }
    if (layout == nullptr || std::memcmp(bytes.data(), magic.data(), magic.size()) != 0)
        throw std::runtime_error("is not a virtual board state file (damaged or truncated)");
    const auto* file = reinterpret_cast<const unsigned char*>(bytes.data());
    if (layout->checked) {
        const std::size_t checked = bytes.size() - checkBytes;
        if (littleEndian(file + checked, checkBytes) != checksum(bytes.substr(0, checked)))
            throw std::runtime_error("is damaged (its check sum does not match)");
    }
    model::BoardModel::Registers registers;
    if (layout->registers != 0) {
        const unsigned char* kept = file + layout->registers;
        if (kept[-1] != formatVersion || kept[2] > 1)
            throw std::runtime_error("is not a virtual board state file of a version this library reads");
        registers = {static_cast<std::uint16_t>(littleEndian(kept, 2)), kept[2] == 1,
                     static_cast<std::uint16_t>(littleEndian(kept + 3, 2))};
    }
    const unsigned char* cells = file + layout->cells;
    for (std::size_t word = 0; word < model::BoardModel::memoryWords; ++word)
        board.memory()[word] = littleEndian(cells + word * cellBytes, cellBytes);
    board.setRegisters(registers);
}

bool BoardStateFile::load(model::BoardModel& board) const
{
    std::optional<std::string> read;
    try {
        // One byte more than a state file holds tells a longer file.
        read = readStateFile(path_, fileSize + 1);
    } catch (const common::RefusedPlace&) {
        throw;
    } catch (const std::exception& error) {
        throw stateError(path_, error.what());
    }
    if (!read) {
        board.memory().fill(0);
        board.setRegisters({});
        return false;
    }
    try {
        decodeStateFile(*read, board);
    } catch (const std::runtime_error& damage) {
        throw stateError(path_, damage.what());
    }
    return true;
}

void BoardStateFile::save(const model::BoardModel& board) const
{
    const std::string bytes = encodeStateFile(board);
    // Stays outside the try block, as its own message already names the folder and what it is for.
    makeStateFolder(path_);
    try {
        common::FileReplacement(path_, boardState).replaceWith(bytes);
    } catch (const common::RefusedPlace&) {
        throw;
    } catch (const std::exception& error) {
        // The writer's message starts with the file it names.
        throw std::runtime_error("virtual board state " + std::string(error.what()));
    }
}

} // namespace darozo::virt
