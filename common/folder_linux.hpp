#pragma once

// Linux: folders held open by descriptor, for the Linux sources that open
// and replace own files (folder.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "folder.hpp"

namespace darozo::common {

// A folder opened once: whatever becomes of its path afterwards, every file
// opened, made or renamed through it stays in it.
class OpenFolder {
public:
    // Opens `folder` (empty: the current folder), relative to `base` when the
    // path is relative and a base is given, resolving the path once. With
    // `followLastLink` false, a symbolic link as its last component is not
    // followed. Throws std::system_error naming the folder.
    explicit OpenFolder(const std::filesystem::path& folder, const OpenFolder* base = nullptr,
                        bool followLastLink = true);
    ~OpenFolder();
    OpenFolder(OpenFolder&& other) noexcept;
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    int descriptor() const noexcept { return descriptor_; }
    // As the user would name it, for messages.
    const std::filesystem::path& path() const noexcept { return path_; }

    // Why another user could replace or remove a file in it: it belongs to
    // another user (its owner may always change it), or its group or everyone
    // may write to it and it is not sticky. Nothing if only this user and
    // root could.
    std::optional<std::string> whyOthersCouldReplaceFiles() const;

    // Whether another user could add a name to it, such as a symbolic link:
    // also in a sticky folder, where they cannot replace this user's files.
    bool othersCouldAddNames() const;

private:
    int descriptor_;
    std::filesystem::path path_;
    uid_t owner_ = 0;
    mode_t mode_ = 0;
};

// The folder that holds `file`: its parent, or the current folder (".") for
// a bare name; a trailing separator names the folder before it.
std::filesystem::path folderHolding(const std::filesystem::path& file);

// The folder that holds `file` (relative to `base` if given), opened once.
OpenFolder openFolderOf(const std::filesystem::path& file, const OpenFolder* base = nullptr);

// The folder that holds the own file `file` (relative to `base` if given),
// opened once: refused (RefusedPlace, saying what is wrong and what to do)
// where another user could replace files in it, or where its last component
// is a symbolic link in a folder that others can add names to (they could
// have made it).
OpenFolder openOwnFolder(const std::filesystem::path& file, const OwnFile& own, const OpenFolder* base = nullptr);

// Opens `name` in `folder` with `flags` (new files 0600), never through a
// symbolic link: RefusedPlace "<called> <path> is a symbolic link; refused",
// and never a file checkOwnFile refuses. Returns -1 with errno for any other
// failure.
int openOwnFile(const OpenFolder& folder, const std::filesystem::path& name, int flags, std::string_view called);

// Refuses (RefusedPlace, closing `descriptor`) an opened own file that is
// not a regular file (a FIFO another user made would hang its reader or
// writer) or that belongs to another user (they may read what is written to
// it, or have written what it holds); then clears O_NONBLOCK, which the open
// took so that a FIFO could not hang it.
void checkOwnFile(int descriptor, const std::filesystem::path& path, std::string_view called);

// The refusal of a symbolic link that lies where another user could have made
// it (OpenFolder::othersCouldAddNames): "<called> <link> is a symbolic link in
// a folder where other users can make one; refused".
RefusedPlace linkOthersCouldHaveMade(std::string_view called, const std::filesystem::path& link);

} // namespace darozo::common
