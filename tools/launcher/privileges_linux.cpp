#include "launcher/privileges.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cap-ng.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <optional>
#include <pwd.h>
#include <utility>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/arguments.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace {

Caller caller;
bool rightKept = false;

// The right to ask for ports.
constexpr unsigned rightToPorts = CAP_SYS_RAWIO;
// Past the last capability any kernel has (libcap-ng answers "not held"
// for the ones this kernel lacks).
constexpr unsigned capabilityCount = 64;

[[noreturn]] void cannot(const std::string& what, int error)
{
    throw noAccess("cannot " + what + " (" + std::strerror(error) + ")");
}

// libcap-ng's picture of this process, read from the kernel afresh.
void readCapabilities()
{
    if (::capng_get_caps_process() != 0)
        cannot("read this process's capabilities", errno);
}

bool holds(capng_type_t set, unsigned capability)
{
    return ::capng_have_capability(set, capability) == 1;
}

// Whether `set` holds any capability but `except`.
bool holdsAnyBut(capng_type_t set, std::optional<unsigned> except = std::nullopt)
{
    for (unsigned capability = 0; capability < capabilityCount; ++capability) {
        if (capability != except && holds(set, capability))
            return true;
    }
    return false;
}

// What the process holds from here on: at most the right to ask for ports,
// permitted, and effective only if `effective`; nothing inheritable, and so
// (the kernel lowers an ambient capability with its inheritable one)
// nothing ambient.
void holdAtMostTheRightToPorts(bool permitted, bool effective)
{
    ::capng_clear(CAPNG_SELECT_CAPS);
    if (permitted && ::capng_update(CAPNG_ADD, CAPNG_PERMITTED, rightToPorts) != 0)
        cannot("keep the right to ask for ports", errno);
    if (effective && ::capng_update(CAPNG_ADD, CAPNG_EFFECTIVE, rightToPorts) != 0)
        cannot("use the right to ask for ports", errno);
    if (::capng_apply(CAPNG_SELECT_CAPS) != 0)
        cannot("change this process's capabilities", errno);
}

// Refuses to go on while the process holds more than the right to ports,
// permitted and inactive.
void requireAtMostTheRightToPorts(const char* after)
{
    readCapabilities();
    if (holdsAnyBut(CAPNG_EFFECTIVE) || holdsAnyBut(CAPNG_INHERITABLE) || holdsAnyBut(CAPNG_AMBIENT) ||
        holdsAnyBut(CAPNG_PERMITTED, rightToPorts))
        throw noAccess(std::string("capabilities are still held after ") + after);
}

bool anyIdIsRoot()
{
    uid_t real = 0, effective = 0, saved = 0;
    ::getresuid(&real, &effective, &saved);
    return real == 0 || effective == 0 || saved == 0;
}

std::uint32_t idFromEnvironment(const char* variable, const char* text)
{
    const auto value = parseNumber(text);
    if (!value || *value >= beyondAnyLimit)
        throw badInput(std::string(variable) + " " + common::quoted(text) + " is not a user or group id");
    return static_cast<std::uint32_t>(*value);
}

void fillFromDatabase(Caller& who)
{
    if (const passwd* entry = ::getpwuid(who.uid)) {
        who.name = entry->pw_name;
        who.home = entry->pw_dir;
        who.shell = entry->pw_shell != nullptr && *entry->pw_shell != '\0' ? entry->pw_shell : "/bin/sh";
    }
}

std::vector<std::string> groupNames()
{
    std::vector<gid_t> ids(static_cast<std::size_t>(NGROUPS_MAX) + 1);
    const int count = ::getgroups(static_cast<int>(ids.size() - 1), ids.data());
    ids.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    ids.push_back(::getgid());
    std::vector<std::string> names;
    for (const gid_t id : ids) {
        if (const group* entry = ::getgrgid(id))
            names.emplace_back(entry->gr_name);
    }
    return names;
}

// Who the caller is, from the ids the kernel gave this process and, under
// sudo alone (root, and nothing else could have set it), SUDO_UID.
Caller identify()
{
    uid_t realUser = 0, effectiveUser = 0, savedUser = 0;
    gid_t realGroup = 0, effectiveGroup = 0, savedGroup = 0;
    ::getresuid(&realUser, &effectiveUser, &savedUser);
    ::getresgid(&realGroup, &effectiveGroup, &savedGroup);
    Caller who;
    who.uid = realUser;
    who.gid = realGroup;
    const char* sudoUid = std::getenv("SUDO_UID");
    if (realUser == 0 && effectiveUser == 0 && sudoUid != nullptr) {
        const char* sudoGid = std::getenv("SUDO_GID");
        if (sudoGid == nullptr)
            throw badInput("SUDO_UID is set but SUDO_GID is not");
        const std::uint32_t uid = idFromEnvironment("SUDO_UID", sudoUid);
        if (uid != 0) {
            who.untrusted = true;
            who.uid = uid;
            who.gid = idFromEnvironment("SUDO_GID", sudoGid);
            fillFromDatabase(who);
            if (who.name.empty())
                throw badInput("SUDO_UID " + std::to_string(uid) + " names no user in the user database");
            return who;
        }
    }
    fillFromDatabase(who);
    const bool switchedIds = realUser != effectiveUser || realUser != savedUser || realGroup != effectiveGroup ||
                             realGroup != savedGroup;
    readCapabilities();
    who.untrusted = switchedIds || (realUser != 0 && holdsAnyBut(CAPNG_PERMITTED));
    return who;
}

} // namespace

const Caller& currentCaller()
{
    return caller;
}

const Caller& becomeCaller(bool keepPortRight)
{
    caller = identify();
    if (!caller.untrusted)
        return caller;

    readCapabilities();
    rightKept = keepPortRight && holds(CAPNG_PERMITTED, rightToPorts);
    if (anyIdIsRoot()) {
        emptyCapabilityBoundingSet();
        // A set-user-ID start leaves the caller's own groups in place; sudo
        // leaves root's.
        changeIdentity(caller.uid, caller.gid, ::getuid() == 0 ? Groups::ofTheUser : Groups::asTheyAre, rightKept);
    } else {
        // A file capability alone: the ids are the caller's already.
        holdAtMostTheRightToPorts(rightKept, false);
    }
    // The kernel already refuses the caller a look inside a process that
    // changed its ids; a file capability alone must not leave one either.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    requireAtMostTheRightToPorts("giving them up");

    if (!caller.name.empty())
        setUserEnvironment(caller.name, caller.home, caller.shell);
    caller.groups = groupNames();
    return caller;
}

void changeIdentity(std::uint32_t uid, std::uint32_t gid, Groups groups, bool keepRightToPorts)
{
    if (groups == Groups::theGroupAlone && ::setgroups(1, &gid) != 0)
        cannot("set the groups of user " + std::to_string(uid), errno);
    // What capng_change_id leaves the process once the ids have changed.
    ::capng_clear(CAPNG_SELECT_CAPS);
    if (keepRightToPorts && ::capng_update(CAPNG_ADD, CAPNG_PERMITTED, rightToPorts) != 0)
        cannot("keep the right to ask for ports", errno);
    const auto flags = static_cast<capng_flags_t>(CAPNG_CLEAR_AMBIENT |
                                                  (groups == Groups::ofTheUser ? CAPNG_INIT_SUPP_GRP : CAPNG_NO_FLAG));
    errno = 0;
    if (const int failure = ::capng_change_id(static_cast<int>(uid), static_cast<int>(gid), flags); failure != 0)
        throw noAccess("cannot become user " + std::to_string(uid) + " and group " + std::to_string(gid) +
                       " (capng_change_id " + std::to_string(failure) +
                       (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()) + ")");
    uid_t real = 0, effective = 0, saved = 0;
    gid_t realGroup = 0, effectiveGroup = 0, savedGroup = 0;
    if (::getresuid(&real, &effective, &saved) != 0 || ::getresgid(&realGroup, &effectiveGroup, &savedGroup) != 0 ||
        real != uid || effective != uid || saved != uid || realGroup != gid || effectiveGroup != gid ||
        savedGroup != gid)
        throw noAccess("the user and group ids did not change to " + std::to_string(uid) + ":" + std::to_string(gid));
}

void giveUpRightToPorts()
{
    if (!rightKept)
        return;
    holdAtMostTheRightToPorts(false, false);
    rightKept = false;
    readCapabilities();
    if (holdsAnyBut(CAPNG_PERMITTED))
        throw noAccess("the right to ask for ports is still held after giving it up");
}

namespace detail {

void raiseRightToPorts()
{
    if (rightKept)
        holdAtMostTheRightToPorts(true, true);
}

void lowerRightToPorts() noexcept
{
    if (!rightKept)
        return;
    try {
        holdAtMostTheRightToPorts(true, false);
    } catch (const ToolError&) {
        // Lowering what the process holds is never refused.
    }
}

} // namespace detail

void emptyCapabilityBoundingSet()
{
    if (!anyIdIsRoot())
        return;
    const auto refuse = [](int error) {
        return noAccess(std::string("cannot empty the capability bounding set (") + std::strerror(error) +
                        "), so a program started from here could regain root's capabilities; refusing to go on");
    };
    readCapabilities();
    if (!holdsAnyBut(CAPNG_BOUNDING_SET))
        return;
    // The kernel lets only a holder of CAP_SETPCAP drop from the set, and
    // libcap-ng would leave the set as it is without it.
    if (!holds(CAPNG_EFFECTIVE, CAP_SETPCAP))
        throw refuse(EPERM);
    ::capng_clear(CAPNG_SELECT_BOUNDS);
    if (::capng_apply(CAPNG_SELECT_BOUNDS) != 0)
        throw refuse(errno);
    readCapabilities();
    if (holdsAnyBut(CAPNG_BOUNDING_SET))
        throw refuse(EPERM);
}

void clearCapabilities()
{
    holdAtMostTheRightToPorts(false, false);
    readCapabilities();
    if (holdsAnyBut(CAPNG_EFFECTIVE) || holdsAnyBut(CAPNG_PERMITTED) || holdsAnyBut(CAPNG_INHERITABLE) ||
        holdsAnyBut(CAPNG_AMBIENT))
        throw noAccess("some capabilities are still held after clearing them");
    rightKept = false;
}

void clearNamespaceCapabilities()
{
    // The bounding set first, while CAP_SETPCAP is still held: libcap-ng
    // drops from it only for a process it sees holding that.
    readCapabilities();
    ::capng_clear(CAPNG_SELECT_BOUNDS);
    if (::capng_apply(CAPNG_SELECT_BOUNDS) != 0)
        cannot("empty the bounding set of the host's user namespace", errno);
    ::capng_clear(CAPNG_SELECT_CAPS);
    if (::capng_apply(CAPNG_SELECT_CAPS) != 0)
        cannot("give up the capabilities of the host's user namespace", errno);
    // libcap-ng reads the bounding and ambient sets from /proc/PID/status by
    // this process's id, which in the host's PID namespace names another
    // process of the system's /proc: the kernel is asked directly.
    readCapabilities();
    bool held = holdsAnyBut(CAPNG_EFFECTIVE) || holdsAnyBut(CAPNG_PERMITTED) || holdsAnyBut(CAPNG_INHERITABLE);
    for (unsigned capability = 0; capability < capabilityCount; ++capability)
        held = held || ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1 ||
               ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, capability, 0, 0) == 1;
    if (held)
        throw noAccess("some capabilities of the host's user namespace are still held after clearing them");
    rightKept = false;
}

void closeDescriptorsOnExec()
{
    if (::close_range(3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (int descriptor = 3; descriptor < (limit > 0 && limit < (1 << 20) ? limit : (1 << 20)); ++descriptor)
        ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
}

void setUserEnvironment(const std::string& name, const std::string& home, const std::string& shell)
{
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", name.c_str(), 1);
    ::setenv("LOGNAME", name.c_str(), 1);
    ::setenv("SHELL", shell.c_str(), 1);
}

namespace {

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor()
    {
        if (descriptor_ >= 0)
            ::close(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }
    void replaceWith(Descriptor& other)
    {
        std::swap(descriptor_, other.descriptor_);
    }

private:
    int descriptor_;
};

std::string modeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

std::optional<std::string> readAdministratorFile(const std::string& path, std::size_t limit)
{
    const auto refuse = [&](const std::string& why) { return noAccess(path + " is refused: " + why); };
    const auto check = [&](int descriptor, const std::string& shown, bool folder) {
        struct stat status {};
        if (::fstat(descriptor, &status) != 0)
            cannot("examine " + shown, errno);
        if (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode))
            throw refuse(folder ? "its folder " + shown + " is not a folder" : "it is not a regular file");
        if (status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            throw refuse((folder ? "its folder " + shown : std::string("it")) +
                         " must be owned by root and writable by no one else (owner " + std::to_string(status.st_uid) +
                         ", mode " + modeText(status.st_mode) + ")");
    };
    if (path.empty() || path.front() != '/')
        throw refuse("not an absolute path");
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    check(folder.get(), "/", true);
    std::string shown;
    std::size_t at = 1;
    for (;;) {
        const std::size_t slash = path.find('/', at);
        const std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        shown += "/" + name;
        if (slash == std::string::npos) {
            Descriptor file(
                ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (file.get() < 0 && errno == ENOENT)
                return std::nullopt;
            if (file.get() < 0 && errno == ELOOP)
                throw refuse("it is a symbolic link");
            if (file.get() < 0)
                throw refuse(std::string("it cannot be read (") + std::strerror(errno) +
                             "); darozo reads it as you, so it must be readable by everyone (mode 0644)");
            check(file.get(), shown, false);
            std::string content;
            char block[4096];
            for (;;) {
                const ssize_t got = ::read(file.get(), block, sizeof block);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    throw refuse(std::string("it cannot be read (") + std::strerror(errno) + ")");
                if (got == 0)
                    return content;
                content.append(block, static_cast<std::size_t>(got));
                if (content.size() > limit)
                    throw refuse("it is longer than " + std::to_string(limit) + " bytes");
            }
        }
        if (!name.empty()) {
            Descriptor next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0 && errno == ENOENT)
                return std::nullopt;
            if (next.get() < 0)
                throw refuse("its folder " + shown +
                             (errno == ENOTDIR ? std::string(" is a symbolic link or not a folder")
                                               : ": " + std::string(std::strerror(errno))));
            check(next.get(), shown, true);
            folder.replaceWith(next);
        }
        at = slash + 1;
    }
}

} // namespace darozo::tool
