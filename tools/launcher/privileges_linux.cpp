#include "launcher/privileges.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <utility>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/arguments.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace {

Caller caller;
bool rightKept = false;

constexpr std::uint64_t rightToPorts = std::uint64_t{1} << CAP_SYS_RAWIO;

struct Capabilities {
    std::uint64_t effective = 0;
    std::uint64_t permitted = 0;
    std::uint64_t inheritable = 0;
};

[[noreturn]] void cannot(const std::string& what, int error)
{
    throw noAccess("cannot " + what + " (" + std::strerror(error) + ")");
}

Capabilities readCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        cannot("read this process's capabilities", errno);
    const auto join = [](std::uint32_t low, std::uint32_t high) { return std::uint64_t{high} << 32 | low; };
    return {join(data[0].effective, data[1].effective), join(data[0].permitted, data[1].permitted),
            join(data[0].inheritable, data[1].inheritable)};
}

void writeCapabilities(const Capabilities& capabilities)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    for (int half = 0; half < 2; ++half) {
        const int shift = 32 * half;
        data[half].effective = static_cast<std::uint32_t>(capabilities.effective >> shift);
        data[half].permitted = static_cast<std::uint32_t>(capabilities.permitted >> shift);
        data[half].inheritable = static_cast<std::uint32_t>(capabilities.inheritable >> shift);
    }
    if (::syscall(SYS_capset, &header, data) != 0)
        cannot("change this process's capabilities", errno);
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
    who.untrusted = switchedIds || (realUser != 0 && readCapabilities().permitted != 0);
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

    const bool heldRightToPorts = (readCapabilities().permitted & rightToPorts) != 0;
    if (anyIdIsRoot()) {
        emptyCapabilityBoundingSet();
        if (::prctl(PR_SET_KEEPCAPS, keepPortRight ? 1 : 0, 0, 0, 0) != 0)
            cannot("keep the right to ask for ports", errno);
        // A set-user-ID start leaves the caller's own groups in place; sudo
        // leaves root's.
        if (::getuid() == 0 && ::initgroups(caller.name.c_str(), caller.gid) != 0)
            cannot("take the groups of user " + caller.name, errno);
    }
    takeIds(caller.uid, caller.gid);
    ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);

    rightKept = keepPortRight && heldRightToPorts;
    writeCapabilities({0, rightKept ? rightToPorts : 0, 0});
    // The kernel already refuses the caller a look inside a process that
    // changed its ids; a file capability alone must not leave one either.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    const auto left = readCapabilities();
    if (left.effective != 0 || left.inheritable != 0 || (left.permitted & ~rightToPorts) != 0)
        throw noAccess("capabilities are still held after giving them up");

    if (!caller.name.empty())
        setUserEnvironment(caller.name, caller.home, caller.shell);
    caller.groups = groupNames();
    return caller;
}

void takeIds(std::uint32_t uid, std::uint32_t gid)
{
    if (::setresgid(gid, gid, gid) != 0)
        cannot("become group " + std::to_string(gid), errno);
    if (::setresuid(uid, uid, uid) != 0)
        cannot("become user " + std::to_string(uid), errno);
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
    writeCapabilities({});
    rightKept = false;
    if (readCapabilities().permitted != 0)
        throw noAccess("the right to ask for ports is still held after giving it up");
}

namespace detail {

void raiseRightToPorts()
{
    if (rightKept)
        writeCapabilities({rightToPorts, rightToPorts, 0});
}

void lowerRightToPorts() noexcept
{
    if (!rightKept)
        return;
    try {
        writeCapabilities({0, rightToPorts, 0});
    } catch (const ToolError&) {
        // Lowering what the process holds is never refused.
    }
}

} // namespace detail

void emptyCapabilityBoundingSet()
{
    if (!anyIdIsRoot())
        return;
    for (unsigned long capability = 0; capability <= 63; ++capability) {
        const int held = ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
        if (held < 0)
            break; // past the last capability this kernel knows
        if (held == 1 && ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            throw noAccess(std::string("cannot empty the capability bounding set (") + std::strerror(errno) +
                           "), so a program started from here could regain root's capabilities; refusing to go on");
    }
}

void clearCapabilities()
{
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    writeCapabilities({});
    const auto left = readCapabilities();
    if (left.effective != 0 || left.permitted != 0 || left.inheritable != 0)
        throw noAccess("some capabilities are still held after clearing them");
    rightKept = false;
}

void closeDescriptorsOnExec()
{
    constexpr unsigned closeOnExec = 1u << 2; // CLOSE_RANGE_CLOEXEC
    if (::syscall(SYS_close_range, 3u, ~0u, closeOnExec) == 0)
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
