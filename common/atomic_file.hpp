#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "folder.hpp"

namespace darozo::common {

// A file's new content, written piece by piece (ContentWriter) by a
// ContentProducer, so that it need not be held whole in memory first.
using ContentWriter = std::function<void(std::string_view piece)>;
using ContentProducer = std::function<void(const ContentWriter& write)>;

// A file to be replaced so that every reader, and the file after a crash or a
// kill at any moment, holds either the old content or all of the new: a
// temporary file beside it, flushed to the disk, then renamed over it. A
// device, a pipe or a socket is written as it is instead; through a symbolic
// link, the file it names is replaced and the link kept. On Linux a file the
// user names that is one of this process's open descriptors (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/<pid>/fd/N, or a link to one)
// is written to that descriptor, at its own offset and with its own flags:
// never replaced, never cut short, so that a shell's `>> log` keeps the log.
class FileReplacement {
public:
    // Finds the place once: on Linux the folder that holds the file (through a
    // link, the one that holds the file it names) is opened here, and the
    // temporary file is made and renamed in that folder alone, whatever
    // becomes of the path meanwhile. A new file is made as any other (0666
    // less the umask).
    explicit FileReplacement(const std::filesystem::path& path);
    // For an own file (folder.hpp): RefusedPlace where it may not lie, and a
    // replacement readable and writable by the user alone (0600), so that a
    // looser mode left by anything before never carries over.
    FileReplacement(const std::filesystem::path& path, const OwnFile& own);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Throws std::runtime_error naming the file (never the temporary one), the
    // folder where that is what failed, and the system's reason; the file is
    // then untouched.
    void replaceWith(std::string_view content) const;
    // The content as `produce` writes it. If it throws, its exception goes
    // on and a replaced file is untouched; a device, a pipe or a descriptor
    // keeps what it was given until then.
    void replaceWith(const ContentProducer& produce) const;

private:
    FileReplacement(const std::filesystem::path& path, const OwnFile* own);

    struct Place;
    std::unique_ptr<Place> place_;
};

// Replaces `path` with `content` as a FileReplacement does, for a file the
// user asked for by name.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content);
void writeFileAtomically(const std::filesystem::path& path, const ContentProducer& produce);

} // namespace darozo::common
