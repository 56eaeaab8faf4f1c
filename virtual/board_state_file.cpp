/*
 * Converts the virtual board's memory to and from a file image and keeps that image on disk.
 * Saving encodes the whole memory, makes the folder and then replaces the file. Loading reads a
 * bounded number of bytes and decodes them into the board, or blanks the board when there is no
 * file. Decoding errors carry no path, so load adds it.
 */
#include "board_state_file.hpp"

#include "atomic_file.hpp"
#include "environment_variables.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <stdexcept>
#include <string>
#include <system_error>

namespace darozo::virt {

namespace {

constexpr std::array<char, 8> magic{'D', 'R', 'Z', 'B', 'O', 'A', 'R', 'D'};
constexpr std::size_t cellBytes = 3;
constexpr std::size_t cellsSize = model::BoardModel::memoryWords * cellBytes;
// Files from before the check sum are still read; every save adds one.
constexpr std::size_t uncheckedFileSize = magic.size() + cellsSize;
constexpr std::size_t checkBytes = 4;
// The two accepted lengths differ by the four check bytes, so the length alone tells whether a
// file carries a check sum.
constexpr std::size_t fileSize = uncheckedFileSize + checkBytes;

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

void makeStateFolder(const std::filesystem::path& statePath)
{
    const auto folder = statePath.parent_path();
    try {
        common::makeFolders(folder);
    } catch (const std::system_error& error) {
        throw std::runtime_error("the folder " + folder.string() + " for " + std::string(boardState.what) +
                                 " cannot be made (" + error.what() + "); " + boardState.chooseAnother());
    }
}

BoardStateFile::BoardStateFile(std::filesystem::path path) : path_(std::move(path)) {}

std::string encodeStateFile(const model::BoardModel& board)
{
    std::string bytes(magic.begin(), magic.end());
    bytes.reserve(fileSize);
    // Low byte first, whatever the machine's own byte order: a cell of 0x123456 is stored as 56 34
    // 12. Bits above the low 24 are not kept.
    for (const std::uint32_t cell : board.memory()) {
        bytes.push_back(static_cast<char>(cell & 0xFF));
        bytes.push_back(static_cast<char>((cell >> 8) & 0xFF));
        bytes.push_back(static_cast<char>((cell >> 16) & 0xFF));
    }
    // Taken before the check bytes are appended, so it covers the magic and the cells but not
    // itself.
    const std::uint32_t check = checksum(bytes);
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<char>((check >> shift) & 0xFF));
    return bytes;
}

void decodeStateFile(std::string_view bytes, model::BoardModel& board)
{
    // The size is tested first, so memcmp never reads past the end of a short input. This test and
    // the check sum both come before the first cell is stored, which is what leaves the board
    // untouched on a throw.
    if ((bytes.size() != fileSize && bytes.size() != uncheckedFileSize) ||
        std::memcmp(bytes.data(), magic.data(), magic.size()) != 0)
        throw std::runtime_error("is not a virtual board state file (damaged or truncated)");
    if (bytes.size() == fileSize) {
        const auto* check = reinterpret_cast<const unsigned char*>(bytes.data() + uncheckedFileSize);
        const std::uint32_t stored = std::uint32_t{check[0]} | std::uint32_t{check[1]} << 8 |
                                     std::uint32_t{check[2]} << 16 | std::uint32_t{check[3]} << 24;
        if (stored != checksum(bytes.substr(0, uncheckedFileSize)))
            throw std::runtime_error("is damaged (its check sum does not match)");
    }
    const auto* cells = reinterpret_cast<const unsigned char*>(bytes.data() + magic.size());
    for (std::size_t word = 0; word < model::BoardModel::memoryWords; ++word) {
        const unsigned char* cell = cells + word * cellBytes;
        board.memory()[word] = std::uint32_t{cell[0]} | std::uint32_t{cell[1]} << 8 | std::uint32_t{cell[2]} << 16;
    }
}

bool BoardStateFile::load(model::BoardModel& board) const
{
    std::optional<std::string> read;
    try {
        // One byte more than a state file holds tells a longer file.
        read = readStateFile(path_, fileSize + 1);
    } catch (const common::RefusedPlace&) {
        // Rethrown as it is, so that the caller still sees its type rather than the plain
        // runtime_error that stateError makes.
        throw;
    } catch (const std::exception& error) {
        throw stateError(path_, error.what());
    }
    if (!read) {
        // Cleared explicitly, since the board passed in may already hold words.
        board.memory().fill(0);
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
