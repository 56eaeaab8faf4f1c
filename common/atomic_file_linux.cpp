#include "atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "folder_linux.hpp"

namespace darozo::common {

namespace {

// As many as the system itself follows.
constexpr int mostLinks = 40;

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what, int error)
{
    throw std::runtime_error(path.string() + ": " + what + " (" + std::strerror(error) + ")");
}

bool writeAll(int descriptor, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t written = ::write(descriptor, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<struct stat> statusOf(const OpenFolder& folder, const std::filesystem::path& name)
{
    struct stat status {};
    if (::fstatat(folder.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return status;
}

// Not a folder's own entry: a name a file can be replaced under.
bool namesAFile(const std::filesystem::path& name)
{
    return !name.empty() && name != "." && name != "..";
}

struct Identity {
    dev_t device;
    ino_t inode;
};

std::optional<Identity> identityOf(const char* path)
{
    struct stat status {};
    if (::stat(path, &status) != 0)
        return std::nullopt;
    return Identity{status.st_dev, status.st_ino};
}

bool isFolder(const OpenFolder& folder, const Identity& identity)
{
    struct stat status {};
    return ::fstat(folder.descriptor(), &status) == 0 && status.st_dev == identity.device &&
           status.st_ino == identity.inode;
}

// A name in this process's folder of descriptors: its digits alone.
std::optional<int> descriptorNamed(const std::filesystem::path& name)
{
    const std::string digits = name.string();
    constexpr std::size_t mostDigits = 9;
    if (digits.empty() || digits.size() > mostDigits ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoi(digits);
}

// How a message names the folder that holds `file`, followed from `base`.
std::filesystem::path shownFolder(const std::filesystem::path& file, const OpenFolder* base)
{
    const auto folder = folderHolding(file);
    return base != nullptr && folder.is_relative() ? base->path() / folder : folder;
}

std::filesystem::path linkTarget(const OpenFolder& folder, const std::filesystem::path& name)
{
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(folder.descriptor(), name.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) == target.size())
        fail(folder.path() / name, "cannot be read as a link", length < 0 ? errno : ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(length));
    return target;
}

} // namespace

struct FileReplacement::Place {
    // The file is replaced as `name` in `folder`. A device, a pipe or a
    // socket (`inPlace`) is written as it is: there, or by its path `shown`
    // where the system found it for a file the user named. One of this
    // process's own descriptors is written as it is (`descriptor`).
    std::optional<OpenFolder> folder;
    std::filesystem::path name;
    std::filesystem::path shown;
    bool inPlace = false;
    std::optional<int> descriptor;
    mode_t mode = 0666;
};

FileReplacement::FileReplacement(const std::filesystem::path& path) : FileReplacement(path, nullptr) {}

FileReplacement::FileReplacement(const std::filesystem::path& path, const OwnFile& own) : FileReplacement(path, &own)
{
}

FileReplacement::~FileReplacement() = default;

FileReplacement::FileReplacement(const std::filesystem::path& requested, const OwnFile* own)
    : place_(std::make_unique<Place>())
{
    Place& place = *place_;
    place.shown = requested;
    place.mode = own != nullptr ? 0600 : 0666;
    auto folderOf = [own](const std::filesystem::path& file, const OpenFolder* base) {
        return own != nullptr ? openOwnFolder(file, *own, base) : openFolderOf(file, base);
    };

    // A file the user named is found as the system finds it: /dev/stdout,
    // /dev/fd/N and /proc/self/fd/N name one of this process's descriptors,
    // which is written as it is (a shell's `>> log` keeps what it holds).
    // An own file is found only through links that no other user could have
    // made (below).
    const bool named = own == nullptr;
    const auto ownDescriptors = named ? identityOf("/proc/self/fd") : std::nullopt;
    // A device, a pipe or a socket is written as it is: renaming a file over
    // /dev/null would replace the device itself. Where the walk below cannot
    // follow the system (another process's descriptor names "pipe:[...]"),
    // one that the system finds is written by its path.
    struct stat status {};
    const bool systemFindsNoFile = named && ::stat(requested.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
    auto byPath = [&place] {
        place.folder.reset();
        place.inPlace = true;
    };

    // Through a symbolic link, the file it names, each link read once and
    // followed from the folder that holds it. A link that names no file is
    // replaced itself.
    enum class Walked { toTheFile, toALinkToNothing };
    auto walk = [&]() {
        try {
            place.folder.emplace(folderOf(requested, nullptr));
        } catch (const std::system_error& error) {
            fail(requested, "its folder " + shownFolder(requested, nullptr).string() + " cannot be opened",
                 error.code().value());
        }
        place.name = requested.filename();
        if (!namesAFile(place.name))
            fail(requested, "cannot be replaced", EISDIR);
        std::optional<OpenFolder> folder;
        std::filesystem::path name = place.name;
        for (int links = 0;; ++links) {
            const OpenFolder& current = folder ? *folder : *place.folder;
            if (ownDescriptors && isFolder(current, *ownDescriptors)) {
                if (const auto descriptor = descriptorNamed(name)) {
                    place.folder.reset();
                    place.descriptor = descriptor;
                    return Walked::toTheFile;
                }
            }
            const auto found = statusOf(current, name);
            if (!found)
                return links == 0 ? Walked::toTheFile : Walked::toALinkToNothing;
            if (!S_ISLNK(found->st_mode))
                break;
            if (own != nullptr && current.othersCouldAddNames())
                throw linkOthersCouldHaveMade(own->what, current.path() / name);
            if (links == mostLinks)
                fail(requested, "cannot be replaced", ELOOP);
            const auto target = linkTarget(current, name);
            try {
                auto next = folderOf(target, &current);
                folder.emplace(std::move(next));
            } catch (const std::system_error& error) {
                if (error.code().value() == ENOENT || error.code().value() == ENOTDIR)
                    return Walked::toALinkToNothing;
                fail(requested, "its link's folder " + shownFolder(target, &current).string() + " cannot be opened",
                     error.code().value());
            }
            name = target.filename();
            if (!namesAFile(name))
                fail(requested, "cannot be replaced", EISDIR);
        }
        if (folder) {
            place.folder = std::move(folder);
            place.name = name;
            place.shown = place.folder->path() / name;
        }
        return Walked::toTheFile;
    };

    std::optional<Walked> walked;
    try {
        walked = walk();
    } catch (const RefusedPlace&) {
        throw;
    } catch (const std::runtime_error&) {
        if (!systemFindsNoFile)
            throw;
    }
    if (place.descriptor)
        return;
    if (walked != Walked::toTheFile) {
        if (systemFindsNoFile)
            byPath();
        return;
    }
    if (const auto found = statusOf(*place.folder, place.name); found && !S_ISREG(found->st_mode))
        place.inPlace = true;
}

void FileReplacement::replaceWith(std::string_view content) const
{
    replaceWith([content](const ContentWriter& write) { write(content); });
}

void FileReplacement::replaceWith(const ContentProducer& produce) const
{
    const Place& place = *place_;
    const auto writeTo = [&place](int descriptor) -> ContentWriter {
        return [&place, descriptor](std::string_view piece) {
            if (!writeAll(descriptor, piece))
                fail(place.shown, "cannot be written", errno);
        };
    };
    if (place.descriptor) {
        produce(writeTo(*place.descriptor));
        return;
    }
    if (place.inPlace) {
        const int descriptor =
            place.folder ? ::openat(place.folder->descriptor(), place.name.c_str(),
                                    O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY)
                         : ::open(place.shown.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (descriptor < 0)
            fail(place.shown, "cannot be opened", errno);
        try {
            produce(writeTo(descriptor));
        } catch (...) {
            ::close(descriptor);
            throw;
        }
        ::close(descriptor);
        return;
    }

    // One temporary name per process, so that writers that do not share a
    // lock never write into each other's temporary file. Messages name the
    // file and its folder, never the temporary file, which is gone by then.
    const int folder = place.folder->descriptor();
    const std::string temporary = place.name.string() + "." + std::to_string(::getpid()) + ".tmp";
    ::unlinkat(folder, temporary.c_str(), 0);
    const int descriptor =
        ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, place.mode);
    if (descriptor < 0)
        fail(place.shown, "no new file can be made in its folder " + place.folder->path().string(), errno);
    try {
        produce(writeTo(descriptor));
    } catch (...) {
        ::close(descriptor);
        ::unlinkat(folder, temporary.c_str(), 0);
        throw;
    }
    if (::fsync(descriptor) != 0) {
        const int error = errno;
        ::close(descriptor);
        ::unlinkat(folder, temporary.c_str(), 0);
        fail(place.shown, "cannot be written", error);
    }
    if (::close(descriptor) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        fail(place.shown, "cannot be written", error);
    }
    if (::renameat(folder, temporary.c_str(), folder, place.name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        fail(place.shown, "cannot be replaced", error);
    }
    // The rename itself reaches the disk with the folder.
    ::fsync(folder);
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view content)
{
    FileReplacement(path).replaceWith(content);
}

void writeFileAtomically(const std::filesystem::path& path, const ContentProducer& produce)
{
    FileReplacement(path).replaceWith(produce);
}

} // namespace darozo::common
