#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "board_model.hpp"
#include "folder.hpp"

namespace darozo::virt {

// The virtual board's memory kept between processes, so that what one
// program loads another can dump. The default lives under the user's state
// directory; DAROZO32_VIRTUAL_STATE names another file.
std::filesystem::path defaultStatePath();

// Where this platform keeps per-user application state (each platform's
// source defines it).
std::filesystem::path userStateDirectory();

// The state file, its lock file beside it, are the user's own: refused
// (common::RefusedPlace) where another user could replace them.
inline constexpr common::OwnFile boardState{"the virtual board's state", "--virtual-state or DAROZO32_VIRTUAL_STATE"};

// The state file's bytes, no more than `mostBytes` of them, or nothing if
// there is no such file; throws if it cannot be read or is refused where it
// lies (each platform's source defines it).
std::optional<std::string> readStateFile(const std::filesystem::path& statePath, std::size_t mostBytes);

// A state file's bytes: what a save writes, and the memory and registers a
// load takes from them. decodeStateFile throws std::runtime_error, saying
// what is wrong, for bytes that are not a whole state file of a version it
// reads, and leaves `board` as it was.
std::string encodeStateFile(const model::BoardModel& board);
void decodeStateFile(std::string_view bytes, model::BoardModel& board);

class BoardStateFile {
public:
    explicit BoardStateFile(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // Fills the board's memory and registers from the file. A missing file
    // is a blank board (all zero, the registers at power-on) and returns
    // false; an unreadable, truncated or damaged one throws, so that it is
    // never taken for a blank board, and so does one refused where it lies
    // (common::RefusedPlace).
    bool load(model::BoardModel& board) const;

    // Replaces the file with the whole memory and the registers, atomically:
    // readers see the old state or the new one, and so does the file after a
    // kill or a crash.
    // Makes its folder if it is missing (makeStateFolder).
    void save(const model::BoardModel& board) const;

private:
    std::filesystem::path path_;
};

// The lock file beside a state file.
std::filesystem::path lockPathFor(const std::filesystem::path& statePath);

// Makes the state file's folder if it is missing, for the user alone
// (common::makeFolders); throws std::runtime_error naming the folder, the
// reason and where else the state may go. It never makes a missing home
// folder (HOME): it says so and how to name another state.
void makeStateFolder(const std::filesystem::path& statePath);

// What a process takes the state lock for. A missing state is a blank board,
// which needs no folder: a reader whose state folder is missing makes none
// and holds no lock, and only a writer makes the folder.
enum class LockFor { reading, writing };

// A state that this process cannot write where it lies: a read-only file
// system, a folder it may not write to or make a file in. Says so, naming
// the state, the folder and the system's reason.
class StateNotWritable : public std::runtime_error {
public:
    StateNotWritable(const std::filesystem::path& statePath, const std::string& reason);
};

// Why this process may not make files in the state's folder (an errno
// value), as far as the system tells without trying; 0 where it may, ENOENT
// for a missing folder (each platform's source defines it).
int stateFolderWriteError(const std::filesystem::path& statePath) noexcept;

// Throws (StateNotWritable, or as makeStateFolder and StateLock do) unless a
// write-out could replace the state: its folder made if it is missing.
void checkStateWritable(const std::filesystem::path& statePath);

// An exclusive lock on the state, held across processes from construction
// to destruction (a lock file beside the state file). A writer makes the lock
// file, and throws StateNotWritable where it cannot; a reader makes none, and
// holds no lock where there is none.
class StateLock {
public:
    StateLock(const std::filesystem::path& statePath, LockFor use);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    std::intptr_t handle_;
};

} // namespace darozo::virt
