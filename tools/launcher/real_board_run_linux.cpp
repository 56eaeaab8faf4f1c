#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "launcher/host_platform.hpp"
#include "launcher/host_program.hpp"
#include "launcher/host_support.hpp"
#include "base/arguments.hpp"
#include "launcher/board_policy.hpp"
#include "launcher/port_grant.hpp"
#include "launcher/privileges.hpp"
#include "launcher/real_board_run.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"
#include "launcher/wine_route.hpp"
#include "environment_variables.hpp"
#include "trace_file.hpp"
#include "trace_format.hpp"
#include "trace_settings.hpp"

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
    if (user.uid == ::getuid() && user.gid == ::getgid() && ::geteuid() == user.uid)
        return;
    changeIdentity(user.uid, user.gid, user.name.empty() ? Groups::theGroupAlone : Groups::ofTheUser);
    if (!user.name.empty())
        setUserEnvironment(user.name, user.home, user.shell);
}

// --trace, in the host's process once it is the host's user with no
// privilege left: the trace file made here by the Linux library's rules
// (no link, in no folder that others may change, the user's alone), so that
// under Wine, whose traced DLL would follow a link and take the umask's mode,
// it is the same file. One that cannot be kept refuses the run.
void prepareTraceFile()
{
    const char* path = std::getenv(virt::trace::pathVariable);
    if (path == nullptr || *path == '\0')
        return;
    // As on the virtual route: a trace asked for that cannot be kept is
    // refused before the host starts, not found missing after it.
    try {
        const virt::TraceFile file(path);
    } catch (const std::exception& error) {
        throw badInput("--trace " + common::quoted(path) + ": " + error.what());
    }
    // What the host's library is to open, from a user namespace where the
    // folders' owners no longer show: this file and no other.
    struct stat made {};
    if (::lstat(path, &made) != 0 || !S_ISREG(made.st_mode))
        throw badInput("--trace " + common::quoted(path) + ": the trace file went away as it was made");
    ::setenv(common::environment::handoff::traceFileIdentity,
             (std::to_string(made.st_dev) + ":" + std::to_string(made.st_ino)).c_str(), 1);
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

    // The host's width needs its own preload; whatever the host starts
    // finds its width's through the loader's $LIB.
    if (run.traced)
        requireHostSupport(programBits(run.command[0]), {hostfile::grantPreload, hostfile::tracedLibrary},
                           run.command[0]);
    else
        requireHostSupport(programBits(run.command[0]), {hostfile::grantPreload}, run.command[0]);
    if (run.traced && runsItsOwnPortInstructions(run.command[0]))
        std::fprintf(stderr, "darozo: run: PROGRAM %s asks for port rights itself (it imports ioperm or iopl) and "
                             "loads no darozo32 library: any IN and OUT it executes itself are not traced, only "
                             "the accesses made through the library\n",
                     common::quoted(run.command[0]).c_str());
    std::string preload = forEveryWidth(hostfile::grantPreload);
    if (run.traced) {
        // The traced library first: the host's own libdarozo32 is then the
        // one already loaded under its name, as on the virtual board. It
        // opens the trace in the host, as the host's user, at its first call.
        const std::string traced = forEveryWidth(hostfile::tracedLibrary);
        preload = traced + " " + preload;
        std::string libraryPath = std::filesystem::path(traced).parent_path().string();
        if (const char* earlier = std::getenv("LD_LIBRARY_PATH"); earlier != nullptr && *earlier != '\0')
            libraryPath += std::string(":") + earlier;
        ::setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
        ::setenv(common::environment::handoff::tracedBoardBase, hex(run.base, 4).c_str(), 1);
    }
    // A Windows host here runs on the hardware DLL beside it, or with
    // --trace on the traced one.
    if (run.traced)
        wine::prepareTracedRealHost(run.command);
    else
        wine::prepareRealHost();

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
        [&] { grantExactly(grant); },
        [&] {
            becomeUser(user);
            clearCapabilities();
            if (run.traced)
                prepareTraceFile();
        },
        [&] {
            becomeUser(user);
            clearCapabilities();
        },
        run.command);
}

void becomeVirtualHostUser(const std::string& name)
{
    becomeUser(hostUser(currentCaller(), name));
}

} // namespace darozo::tool
