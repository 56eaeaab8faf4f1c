#include "folder_linux.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace darozo::common {

namespace {

// Root may change any folder anyway.
bool trustedOwner(uid_t owner)
{
    return owner == ::geteuid() || owner == 0;
}

std::filesystem::path shown(const std::filesystem::path& folder, const OpenFolder* base)
{
    if (folder.empty() || folder == ".")
        return base != nullptr ? base->path() : std::filesystem::path(".");
    return base != nullptr && folder.is_relative() ? base->path() / folder : folder;
}

} // namespace

std::filesystem::path folderHolding(const std::filesystem::path& file)
{
    auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (folder.filename().empty() && folder.has_relative_path())
        folder = folder.parent_path();
    return folder;
}

OpenFolder::OpenFolder(const std::filesystem::path& folder, const OpenFolder* base, bool followLastLink)
    : path_(shown(folder, base))
{
    const char* name = folder.empty() ? "." : folder.c_str();
    descriptor_ = ::openat(base != nullptr ? base->descriptor() : AT_FDCWD, name,
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLastLink ? 0 : O_NOFOLLOW));
    if (descriptor_ < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open the folder " + path_.string());
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) {
        const int error = errno;
        ::close(descriptor_);
        throw std::system_error(error, std::generic_category(), "cannot examine the folder " + path_.string());
    }
    owner_ = status.st_uid;
    mode_ = status.st_mode;
}

OpenFolder::~OpenFolder()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)), owner_(other.owner_),
      mode_(other.mode_)
{
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept
{
    if (this != &other) {
        if (descriptor_ >= 0)
            ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
        owner_ = other.owner_;
        mode_ = other.mode_;
    }
    return *this;
}

std::optional<std::string> OpenFolder::whyOthersCouldReplaceFiles() const
{
    const std::string folder = "the folder " + path_.string();
    if (!trustedOwner(owner_))
        return folder + " belongs to another user (uid " + std::to_string(owner_) + ")";
    // In a sticky folder only a file's owner (and the folder's) may rename or
    // remove it.
    if ((mode_ & S_ISVTX) != 0)
        return std::nullopt;
    if ((mode_ & S_IWOTH) != 0)
        return folder + " is writable by others and not sticky";
    // Even a group of the user's own: its other members are other users, and
    // who they are cannot be told for certain from here.
    if ((mode_ & S_IWGRP) != 0)
        return folder + " is writable by its group and not sticky";
    return std::nullopt;
}

bool OpenFolder::othersCouldAddNames() const
{
    return !trustedOwner(owner_) || (mode_ & (S_IWGRP | S_IWOTH)) != 0;
}

OpenFolder openFolderOf(const std::filesystem::path& file, const OpenFolder* base)
{
    return OpenFolder(folderHolding(file), base);
}

OpenFolder openOwnFolder(const std::filesystem::path& file, const OwnFile& own, const OpenFolder* base)
{
    const auto folder = folderHolding(file);
    const auto last = folder.filename();
    auto opened = [&] {
        if (last.empty() || last == "." || last == "..")
            return OpenFolder(folder, base);
        const OpenFolder above(folderHolding(folder), base);
        const bool mayFollow = !above.othersCouldAddNames();
        try {
            return OpenFolder(last, &above, mayFollow);
        } catch (const std::system_error&) {
            struct stat status {};
            if (!mayFollow && ::fstatat(above.descriptor(), last.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode))
                throw linkOthersCouldHaveMade("the folder", above.path() / last);
            throw;
        }
    }();
    if (const auto problem = opened.whyOthersCouldReplaceFiles())
        throw RefusedPlace(*problem + "; another user could replace " + std::string(own.what) + " there; " +
                           own.chooseAnother());
    return opened;
}

int openOwnFile(const OpenFolder& folder, const std::filesystem::path& name, int flags, std::string_view called)
{
    const int descriptor =
        ::openat(folder.descriptor(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    // With O_NOFOLLOW, ELOOP says the name itself is a link; so may EACCES,
    // where the kernel refuses another user's link in a sticky folder first.
    if (descriptor < 0 && (errno == ELOOP || errno == EACCES)) {
        const int error = errno;
        struct stat status {};
        if (::fstatat(folder.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
            throw RefusedPlace(std::string(called) + " " + (folder.path() / name).string() +
                               " is a symbolic link; refused");
        errno = error;
    }
    if (descriptor >= 0)
        checkOwnFile(descriptor, folder.path() / name, called);
    return descriptor;
}

void checkOwnFile(int descriptor, const std::filesystem::path& path, std::string_view called)
{
    struct stat status {};
    std::optional<std::string> problem;
    if (::fstat(descriptor, &status) != 0)
        problem = std::string("cannot be examined (") + std::strerror(errno) + ")";
    else if (!S_ISREG(status.st_mode))
        problem = "is not a regular file; refused";
    else if (!trustedOwner(status.st_uid))
        problem = "belongs to another user (uid " + std::to_string(status.st_uid) + "); refused";
    if (problem) {
        ::close(descriptor);
        throw RefusedPlace(std::string(called) + " " + path.string() + " " + *problem);
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
}

RefusedPlace linkOthersCouldHaveMade(std::string_view called, const std::filesystem::path& link)
{
    return RefusedPlace(std::string(called) + " " + link.string() +
                        " is a symbolic link in a folder where other users can make one; refused");
}

void makeFolders(const std::filesystem::path& folder)
{
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        const int error = errno;
        if (std::error_code unknown; std::filesystem::is_directory(made, unknown))
            continue;
        throw std::system_error(error, std::generic_category(), made.string());
    }
}

} // namespace darozo::common
