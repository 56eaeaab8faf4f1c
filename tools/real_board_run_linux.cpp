#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host_platform.hpp"
#include "host_program.hpp"
#include "arguments.hpp"
#include "board_policy.hpp"
#include "port_grant.hpp"
#include "privileges.hpp"
#include "real_board_run.hpp"
#include "tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {
namespace {

struct Identity {
    uid_t uid;
    gid_t gid;
    std::string name; // empty: not in the user database
    std::string home;
    std::string shell;
};

Identity fromDatabase(const passwd& entry)
{
    return {entry.pw_uid, entry.pw_gid, entry.pw_name, entry.pw_dir,
            entry.pw_shell != nullptr && *entry.pw_shell != '\0' ? entry.pw_shell : "/bin/sh"};
}

// The user the host runs as: the caller, whom an untrusted caller already
// is; for root, the one named, or root when named so.
Identity hostUser(const Caller& caller, const std::string& name)
{
    if (caller.untrusted) {
        if (!name.empty())
            throw noAccess("run: --user is for root alone; darozo runs with privileges that are not yours, so the "
                           "host runs as you (" + (caller.name.empty() ? std::to_string(caller.uid) : caller.name) +
                           ")");
        return {caller.uid, caller.gid, caller.name, caller.home, caller.shell};
    }
    Identity identity{};
    if (!name.empty()) {
        const passwd* entry = ::getpwnam(name.c_str());
        if (entry == nullptr)
            throw badInput("run: --user " + common::quoted(name) + ": no such user");
        identity = fromDatabase(*entry);
    } else if (std::getenv("SUDO_UID") != nullptr) {
        identity = {0, 0, "root", "", ""}; // sudo by root, for root
    } else if (::getuid() != 0) {
        identity = {::getuid(), ::getgid(), "", "", ""};
        if (const passwd* entry = ::getpwuid(identity.uid))
            identity = fromDatabase(*entry);
    } else {
        throw badInput("run: this would run the host program as root; start darozo through sudo (the host then runs "
                       "as the user who called sudo), or give --user NAME, or --user root to run it as root");
    }
    if (identity.uid == 0 && name != "root")
        throw badInput("run: this would run the host program as root (user id 0); give --user root if you mean it");
    return identity;
}

std::filesystem::path preloadLibrary()
{
    const auto directory = ownExecutable().parent_path();
    // Installed, then in the build tree.
    const auto installed = (directory / DAROZO_GRANT_PRELOAD_INSTALLED).lexically_normal();
    for (const auto& place : {installed, directory.parent_path() / "lib"}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(place / DAROZO_GRANT_PRELOAD_NAME, error))
            return place / DAROZO_GRANT_PRELOAD_NAME;
    }
    throw noAccess(std::string("cannot find ") + DAROZO_GRANT_PRELOAD_NAME + " in " + installed.string() + " or " +
                   (directory.parent_path() / "lib").string());
}

// The preload has this tool's width; in a host of the other width the loader
// would skip it, and the host's own ioperm calls would fail.
void checkProgramWidth(const std::string& program)
{
    std::filesystem::path path = program;
    if (program.find('/') == std::string::npos) {
        const char* search = std::getenv("PATH");
        std::string directories = search != nullptr ? search : "/usr/bin:/bin";
        path.clear();
        for (std::size_t start = 0; start <= directories.size();) {
            const std::size_t end = std::min(directories.find(':', start), directories.size());
            const auto candidate = std::filesystem::path(directories.substr(start, end - start)) / program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                path = candidate;
                break;
            }
            start = end + 1;
        }
    }
    // Never blocks (a FIFO), and reads only what the caller may read.
    char header[5] = {};
    const int file = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    const bool regular = file >= 0 && ::fstat(file, &status) == 0 && S_ISREG(status.st_mode);
    const bool read = regular && ::read(file, header, sizeof header) == static_cast<ssize_t>(sizeof header);
    if (file >= 0)
        ::close(file);
    if (!read || std::string(header, 4) != "\x7f" "ELF")
        return; // not found, not a file or not ELF: execvp says what it thinks of it
    constexpr char ownClass = sizeof(void*) == 8 ? 2 : 1;
    if (header[4] != ownClass)
        throw badInput("PROGRAM " + common::quoted(program) + " is a " + (header[4] == 1 ? "32" : "64") +
                       "-bit program, and this " + (ownClass == 1 ? "32" : "64") + "-bit darozo can only run hosts of its own width: use the " +
                       (header[4] == 1 ? "i386 (linux-x86)" : "x86-64 (linux)") + " build of darozo");
}

[[noreturn]] void cannot(const std::string& what, int error)
{
    throw noAccess("run: cannot " + what + " (" + std::strerror(error) + ")");
}

// In the host's process: exactly the grant, the right to ask for more
// given up for good.
void grantExactly(const std::vector<PortRange>& ranges)
{
    for (const auto& range : ranges) {
        if (const auto refusal = obtainPortRights(range))
            throw noAccess("run: no permission for " + describe(range) + " (" + refusal->reason +
                           "): " + refusal->advice);
    }
    giveUpRightToPorts();
}

void becomeUser(const Identity& user)
{
    if (user.uid != ::getuid() || user.gid != ::getgid() || ::geteuid() != user.uid) {
        const int result =
            user.name.empty() ? ::setgroups(1, &user.gid) : ::initgroups(user.name.c_str(), user.gid);
        if (result != 0)
            cannot("set the groups of user " + std::to_string(user.uid), errno);
        if (!user.name.empty())
            setUserEnvironment(user.name, user.home, user.shell);
    }
    takeIds(user.uid, user.gid);
}

} // namespace

HostEnd runOnRealBoard(const RealBoardRun& run)
{
    const Caller& caller = currentCaller();
    const Identity user = hostUser(caller, run.user);
    std::vector<PortRange> grant{boardPorts(run.base, BoardUse::host)};
    grant.insert(grant.end(), run.extraPorts.begin(), run.extraPorts.end());
    std::vector<PortRequest> requests{{grant.front(), run.base}};
    for (const auto& range : run.extraPorts)
        requests.push_back({range, std::nullopt});
    authorisePorts(caller, requests, "run");

    checkProgramWidth(run.command[0]);
    const std::string preload = preloadLibrary().string();
    if (preload.find_first_of(" :") != std::string::npos)
        throw noAccess("the preload library's path " + preload +
                       " holds a blank or a colon, which LD_PRELOAD cannot carry");

    // Root may empty the bounding set, so that not even a set-user-ID
    // program started by the host regains a capability, and must.
    emptyCapabilityBoundingSet();
    // Any I/O right the tool itself inherited goes first: the host gets
    // exactly the grant, and the tool waiting for it none.
    dropPortRights();

    std::string preloads = preload;
    if (const char* earlier = std::getenv("LD_PRELOAD"); earlier != nullptr && *earlier != '\0')
        preloads += std::string(" ") + earlier;
    ::setenv("LD_PRELOAD", preloads.c_str(), 1);
    ::setenv(portGrantVariable, formatPortGrant(grant).c_str(), 1);

    return runAndOutlive(
        [&] {
            grantExactly(grant);
            becomeUser(user);
            clearCapabilities();
            closeDescriptorsOnExec();
        },
        [&] {
            becomeUser(user);
            clearCapabilities();
        },
        run.command);
}

} // namespace darozo::tool
