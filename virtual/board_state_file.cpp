#include "board_state_file.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace darozo::virt {

namespace {

constexpr std::array<char, 8> magic{'D', 'R', 'Z', 'B', 'O', 'A', 'R', 'D'};
constexpr std::size_t cellBytes = 3;
constexpr std::size_t fileSize = magic.size() + BoardModel::memoryWords * cellBytes;

std::runtime_error stateError(const std::filesystem::path& path, const std::string& what)
{
    return std::runtime_error("virtual board state " + path.string() + ": " + what);
}

} // namespace

std::filesystem::path defaultStatePath()
{
    if (const char* chosen = std::getenv("DAROZO32_VIRTUAL_STATE"); chosen != nullptr && *chosen != '\0')
        return chosen;
    return userStateDirectory() / "darozo32" / "virtual-board.state";
}

std::filesystem::path lockPathFor(const std::filesystem::path& statePath)
{
    if (statePath.has_parent_path())
        std::filesystem::create_directories(statePath.parent_path());
    auto lockPath = statePath;
    lockPath += ".lock";
    return lockPath;
}

BoardStateFile::BoardStateFile(std::filesystem::path path) : path_(std::move(path)) {}

bool BoardStateFile::load(BoardModel& board) const
{
    std::error_code error;
    if (!std::filesystem::exists(path_, error)) {
        board.memory().fill(0);
        return false;
    }
    std::ifstream in(path_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof())
        throw stateError(path_, "cannot be read");
    if (bytes.size() != fileSize || std::memcmp(bytes.data(), magic.data(), magic.size()) != 0)
        throw stateError(path_, "is not a virtual board state file");
    const auto* cells = reinterpret_cast<const unsigned char*>(bytes.data() + magic.size());
    for (std::size_t word = 0; word < BoardModel::memoryWords; ++word) {
        const unsigned char* cell = cells + word * cellBytes;
        board.memory()[word] = std::uint32_t{cell[0]} | std::uint32_t{cell[1]} << 8 | std::uint32_t{cell[2]} << 16;
    }
    return true;
}

void BoardStateFile::save(const BoardModel& board) const
{
    std::string bytes(magic.begin(), magic.end());
    bytes.reserve(fileSize);
    for (const std::uint32_t cell : board.memory()) {
        bytes.push_back(static_cast<char>(cell & 0xFF));
        bytes.push_back(static_cast<char>((cell >> 8) & 0xFF));
        bytes.push_back(static_cast<char>((cell >> 16) & 0xFF));
    }

    if (path_.has_parent_path())
        std::filesystem::create_directories(path_.parent_path());
    auto temporary = path_;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out)
            throw stateError(temporary, "cannot be written");
    }
    std::error_code error;
    std::filesystem::rename(temporary, path_, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw stateError(path_, "cannot be replaced");
    }
}

} // namespace darozo::virt
