#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "cli/library.hpp"
#include "platform.hpp"

namespace darozo::tool {

// The virtual board for one command, served by the virtual-board library
// alone: the same board, state file and merge of changes as every host
// program that uses that library.

// Puts the board at `base` (else where DAROZO32_VIRTUAL_BASE says, refused
// with Exit::badInput if that names no base), its memory in `statePath`, in
// the environment that the virtual-board library reads, and checks the state.
void placeVirtualBoard(std::optional<std::uint16_t> base, const std::filesystem::path& statePath);

// The board placed as above, this process's own port rights given up, and
// the library loaded. Words of the tool's that the library's last write-out,
// as the tool ends, cannot save end it with Exit::noAccess and a message for
// each report, in `command`'s name, as `run` says them of a host.
const Library& openVirtualBoard(std::optional<std::uint16_t> base, const std::filesystem::path& statePath,
                                const std::string& command);

// What the library this process is about to load (the virtual board's, or
// the real board's traced one) fails to save or record as the process ends
// ends it with Exit::noAccess and a message for each report, in `command`'s
// name. Before the library loads, so that its handlers at exit run first.
void hearOwnLosses(const std::string& command);

// The library that openVirtualBoard loaded, unloaded where it can be, so
// that its last write-outs are done (unloadLibraryOf); nothing if none was.
// Nothing of it is called after.
void closeVirtualBoard();

// Refuses (Exit::noAccess) a state file the board would not come up on:
// damaged, truncated or unreadable, so that it is never taken for a blank
// board.
void checkVirtualState(const std::filesystem::path& statePath);

// A word written to one of the virtual board's ports changes what only its
// state keeps (its memory or its registers), and the library writes that out
// as the process ends, when the tool can no longer fail: so the write is
// refused first (Exit::noAccess, naming the state and the reason) where the
// state cannot be written. Nothing for a port outside the board.
void checkBoardWrite(std::uint16_t port, const std::filesystem::path& statePath);

// Whether the state file holds `words` from word address `address`, as a
// write-out of them leaves it.
bool stateHolds(const std::filesystem::path& statePath, std::uint16_t address, std::span<const std::uint32_t> words);

// The write-out that ends a command which writes the board's memory (load):
// begun before its first word, checked once the board's reset has written
// the words out. Only then are they anywhere but in this process.
class StateWriteOut {
public:
    // Makes the state's folder if it is missing, refused (Exit::noAccess,
    // naming the folder and where else the state may go) if it cannot be
    // made; notes the state file as it is.
    explicit StateWriteOut(std::filesystem::path statePath);

    // Refuses (Exit::noAccess: the words are lost) a write-out that did not
    // replace the state file, whatever it held before, and one after which it
    // does not hold `words` from `address`.
    void check(std::uint16_t address, std::span<const std::uint32_t> words) const;

private:
    std::filesystem::path statePath_;
    std::optional<virt::FileStamp> before_;
};

} // namespace darozo::tool
