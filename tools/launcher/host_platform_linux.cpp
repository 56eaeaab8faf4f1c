#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <linux/landlock.h>
#include <memory>
#include <seccomp.h>
#include <sys/io.h>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <span>
#include <string>
#include <vector>

#include "launcher/host_platform.hpp"
#include "environment_variables.hpp"
#include "exit_status.hpp"
#include "launcher/host_program.hpp"
#include "launcher/host_support.hpp"
#include "port_rights.hpp"
#include "launcher/privileges.hpp"
#include "base/arguments.hpp"
#include "base/input_limits.hpp"
#include "lost_words.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace {

// What a host on the virtual board may not do, on every architecture an
// x86-64 kernel runs (a host of the other width, or one that uses the x32
// calls, must not slip past; a call from any other architecture ends the
// process). The calls that grant port rights succeed and grant nothing, so
// that a host that asks for its ports first still runs; the calls that
// reach into another process are refused, so that the host cannot borrow
// the rights of a host of the same user on the real board.
struct FilteredCall {
    int number; // libseccomp's, for the architecture the tool is built for
    std::uint32_t answer;
};

constexpr std::uint32_t grantNothing = SCMP_ACT_ERRNO(0);
constexpr std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);

constexpr FilteredCall filteredCalls[] = {
    {SCMP_SYS(iopl), grantNothing},   {SCMP_SYS(ioperm), grantNothing},         {SCMP_SYS(ptrace), refuse},
    {SCMP_SYS(process_vm_readv), refuse}, {SCMP_SYS(process_vm_writev), refuse}, {SCMP_SYS(pidfd_getfd), refuse},
};
constexpr std::uint32_t filteredArchitectures[] = {SCMP_ARCH_X86_64, SCMP_ARCH_X32, SCMP_ARCH_X86};

struct FilterRelease {
    void operator()(void* filter) const { ::seccomp_release(filter); }
};

// In this process and everything it runs: no_new_privs (which libseccomp
// sets as it loads the filter) and a seccomp filter survive execve and
// fork, and no program run from here, root or not, can take either back.
// False, errno saying why, if the filter cannot be made or loaded.
bool keepFromPortRights()
{
    const std::unique_ptr<void, FilterRelease> filter(::seccomp_init(SCMP_ACT_ALLOW));
    if (!filter) {
        errno = ENOMEM;
        return false;
    }
    const auto failed = [](int result) {
        errno = -result;
        return result != 0;
    };
    for (const std::uint32_t architecture : filteredArchitectures) {
        const int added = ::seccomp_arch_add(filter.get(), architecture);
        if (added != -EEXIST && failed(added))
            return false;
    }
    for (const auto& call : filteredCalls) {
        if (failed(::seccomp_rule_add(filter.get(), call.answer, call.number, 0)))
            return false;
    }
    return !failed(::seccomp_load(filter.get()));
}

// Raw: neither libseccomp nor libcap-ng makes a Landlock domain.
// A Landlock domain of its own keeps the host from every process outside
// it by the kernel's own ptrace check, which also guards /proc/PID/mem and
// the other ways into a process that a filter on call numbers cannot see.
// The domain forbids only making block devices, which the host has no
// right to anyway. False where the kernel has no Landlock.
bool keepFromOtherProcesses()
{
    landlock_ruleset_attr ruleset{};
    ruleset.handled_access_fs = LANDLOCK_ACCESS_FS_MAKE_BLOCK;
    const long descriptor = ::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0);
    if (descriptor < 0)
        return false;
    const bool restricted = ::syscall(SYS_landlock_restrict_self, descriptor, 0) == 0;
    ::close(static_cast<int>(descriptor));
    return restricted;
}

// A kernel built without iopl and ioperm gives no process port rights. Raw,
// as in common/port_rights_linux.cpp: a preload could answer glibc's iopl.
bool kernelGrantsNoPortRights()
{
    return ::syscall(SYS_iopl, 0) != 0 && errno == ENOSYS;
}

[[noreturn]] void cannotStartHost(const char* call, int error)
{
    throw noAccess(std::string("run: cannot start the host program (") + call + ": " + std::strerror(error) + ")");
}

class Descriptor {
public:
    explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return descriptor_; }
    void reset(int descriptor = -1)
    {
        if (descriptor_ >= 0)
            ::close(descriptor_);
        descriptor_ = descriptor;
    }
    void close() { reset(); }

private:
    int descriptor_;
};

// The socket through which the host's processes report words they lost
// (virt::reportLostWords): datagrams, one a report, so that reports of
// processes that end together stay whole. Its host end is the one
// descriptor above standard error that the host inherits.
class LossListener {
public:
    LossListener()
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0)
            cannotStartHost("socketpair", errno);
        tool_.reset(ends[0]);
        const Descriptor first(ends[1]);
        // Above the numbers that shell scripts use for their own files (0 to
        // 9); a process of the host that reads it sees an end, never waits.
        hostEnd_.reset(::fcntl(first.get(), F_DUPFD_CLOEXEC, 10));
        struct stat status {};
        if (hostEnd_.get() < 0 || ::fstat(hostEnd_.get(), &status) != 0)
            cannotStartHost("fcntl", errno);
        ::shutdown(hostEnd_.get(), SHUT_RD);
        // A report waits no longer than this for room, should the tool be
        // stopped while the host's processes end.
        const timeval patience{1, 0};
        ::setsockopt(hostEnd_.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        ::setenv(virt::lossReportVariable,
                 virt::formatLossChannel({hostEnd_.get(), static_cast<std::uint64_t>(status.st_ino)}).c_str(), 1);
    }

    void inheritByHost() const { ::fcntl(hostEnd_.get(), F_SETFD, 0); }
    void closeHostEnd() { hostEnd_.close(); }
    int toolEnd() const { return tool_.get(); }

    // Takes the reports waiting, keeping them up to the limit and counting
    // the rest. The system queues a few datagrams at most (a sender waits
    // for room), so one round takes all of them, and a process that keeps
    // sending cannot hold the tool here.
    void receive(HostEnd& end) const
    {
        constexpr int reportsARound = 1024;
        std::string report(virt::longestLossReport + 1, '\0');
        for (int taken = 0; taken < reportsARound; ++taken) {
            const ssize_t length = ::recv(tool_.get(), report.data(), report.size(), MSG_DONTWAIT);
            if (length < 0 && errno == EINTR)
                continue;
            if (length < 0)
                return;
            if (length == 0)
                continue;
            if (end.lossReports.size() < limits::lossReports)
                end.lossReports.emplace_back(report.data(), static_cast<std::size_t>(length));
            else
                ++end.lossReportsLeftOut;
        }
    }

private:
    Descriptor tool_;
    Descriptor hostEnd_;
};

// The signals the tool waits for while the host runs, taken through a
// descriptor rather than by handlers: the host ending, and those that
// would end the tool, passed on to the host. Blocked from here to the
// tool's end, so that one the host already had (from the terminal, to the
// whole process group) does not end the tool before it has said what the
// host's processes lost.
class WaitedSignals {
public:
    WaitedSignals()
    {
        ::sigemptyset(&waited_);
        for (const int signal : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            ::sigaddset(&waited_, signal);
        ::sigprocmask(SIG_BLOCK, &waited_, &before_);
        // An ignored SIGCHLD would leave no status to wait for.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        ::sigaction(SIGCHLD, &byDefault, &childBefore_);
        descriptor_.reset(::signalfd(-1, &waited_, SFD_CLOEXEC));
        if (descriptor_.get() < 0)
            cannotStartHost("signalfd", errno);
    }

    // The host starts with the mask and the SIGCHLD action the tool had.
    void restoreForHost() const
    {
        ::sigaction(SIGCHLD, &childBefore_, nullptr);
        ::sigprocmask(SIG_SETMASK, &before_, nullptr);
    }

    int descriptor() const { return descriptor_.get(); }

private:
    sigset_t waited_;
    sigset_t before_;
    struct sigaction childBefore_ {};
    Descriptor descriptor_;
};

void closeDescriptors(unsigned first, unsigned last)
{
    if (first > last || ::close_range(first, last, 0) == 0)
        return;
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const unsigned end = std::min(last, static_cast<unsigned>(limit > 0 && limit < (1 << 20) ? limit : (1 << 20)));
    for (unsigned descriptor = first; descriptor <= end; ++descriptor)
        ::close(static_cast<int>(descriptor));
}

// The tool waiting for the host keeps standard error, for what it has to
// say, and its own descriptors: whatever else it was given belongs to the
// host alone, as when the tool became the host, so that a reader of the
// host's output sees its end when the host closes it.
void keepOnly(std::vector<int> kept)
{
    kept.push_back(STDERR_FILENO);
    std::sort(kept.begin(), kept.end());
    unsigned first = 0;
    for (const int descriptor : kept) {
        if (descriptor > 0)
            closeDescriptors(first, static_cast<unsigned>(descriptor) - 1);
        first = static_cast<unsigned>(descriptor) + 1;
    }
    closeDescriptors(first, ~0u);
}

// Until the host ends; then only what its processes have reported by then:
// one that outlives it (a daemon) may hold the channel open for ever.
HostEnd waitForHost(pid_t host, const WaitedSignals& signals, const LossListener& losses)
{
    HostEnd end;
    int status = 0;
    bool listening = true;
    for (bool ended = false; !ended;) {
        pollfd watched[2] = {{signals.descriptor(), POLLIN, 0}, {listening ? losses.toolEnd() : -1, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            while (::waitpid(host, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if ((watched[1].revents & POLLIN) != 0)
            losses.receive(end);
        else if (watched[1].revents != 0)
            listening = false;
        signalfd_siginfo received{};
        if ((watched[0].revents & POLLIN) == 0 ||
            ::read(signals.descriptor(), &received, sizeof received) != static_cast<ssize_t>(sizeof received))
            continue;
        const auto signal = static_cast<int>(received.ssi_signo);
        if (signal == SIGCHLD) {
            ended = ::waitpid(host, &status, WNOHANG) == host;
        } else if (received.ssi_code != SI_KERNEL) {
            // The terminal's signals went to the whole process group, the
            // host in it; one that a process sent the tool alone goes on.
            ::kill(host, signal);
        }
    }
    losses.receive(end);
    if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    else
        end.exitStatus = WEXITSTATUS(status);
    return end;
}

// Once the host has ended: how long the processes it left running have to
// end of their own (Wine's wineserver lingers 3 seconds after its last
// program, and its service processes end with it), and then, asked to end,
// before they are killed.
constexpr int lingeringMilliseconds = 10'000;
constexpr int endingMilliseconds = 2'000;

// The processes this one is the parent of, from /proc: its own children and
// the orphans of its descendants, which come to it as their subreaper. Not
// one can be reaped, and so its id reused, but by this process.
std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    const std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return found;
    for (long pid = 0; std::fscanf(file, "%ld", &pid) == 1;)
        found.push_back(static_cast<pid_t>(pid));
    std::fclose(file);
    return found;
}

// Signals every child; how many it reached. The kernel lets it reach only
// processes of its own user: never another user's, even one of the host's
// descendants that became someone else.
std::size_t signalChildren(int signal)
{
    std::size_t reached = 0;
    for (const pid_t child : children())
        reached += ::kill(child, signal) == 0 ? 1 : 0;
    return reached;
}

std::int64_t nowMilliseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// Which of the signals the host catches, ignores and blocks, from /proc:
// bit N-1 for signal N.
struct Dispositions {
    std::uint64_t caught = 0, ignored = 0, blocked = 0;
};

std::optional<Dispositions> dispositionsOf(pid_t process)
{
    std::FILE* status = std::fopen(("/proc/" + std::to_string(process) + "/status").c_str(), "re");
    if (status == nullptr)
        return std::nullopt;
    Dispositions found;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned long long mask = 0;
        if (std::sscanf(line, "SigCgt: %llx", &mask) == 1)
            found.caught = mask;
        else if (std::sscanf(line, "SigIgn: %llx", &mask) == 1)
            found.ignored = mask;
        else if (std::sscanf(line, "SigBlk: %llx", &mask) == 1)
            found.blocked = mask;
    }
    std::fclose(status);
    return found;
}

// The host is the first process of its PID namespace, to which the kernel
// delivers only the signals it catches or blocks (and SIGKILL and SIGSTOP
// from outside): one that would have ended another process by default
// ends it by SIGKILL instead, reported as the signal itself. `delivered`:
// the terminal sent it to the host too. True if the host was killed for it.
bool passOnToFirstProcess(pid_t host, int signal, bool delivered)
{
    const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
    const auto dispositions = dispositionsOf(host);
    if (dispositions && ((dispositions->caught | dispositions->ignored | dispositions->blocked) & bit) == 0) {
        // SIGINT, SIGTERM, SIGHUP and SIGQUIT all end a process by default.
        ::kill(host, SIGKILL);
        return true;
    }
    if (!delivered)
        ::kill(host, signal);
    return false;
}

// Until the host ends, passing on the signals that would end the tool; then
// until every process it left running has ended, or has been ended.
HostEnd waitForAll(pid_t host, const WaitedSignals& signals)
{
    int status = 0;
    bool hostEnded = false;
    // Reaps what has ended; false once no child is left.
    const auto childrenLeft = [&] {
        for (;;) {
            int ended = 0;
            const pid_t child = ::waitpid(-1, &ended, WNOHANG);
            if (child > 0) {
                if (child == host) {
                    status = ended;
                    hostEnded = true;
                }
                continue;
            }
            if (child < 0 && errno == EINTR)
                continue;
            return child == 0;
        }
    };
    int endedFor = 0; // the signal the host was killed for, as the first process of its namespace
    enum class Stage { running, lingering, ending, killing } stage = Stage::running;
    std::int64_t deadline = 0;
    std::size_t ended = 0;
    while (childrenLeft()) {
        if (hostEnded && stage == Stage::running) {
            stage = Stage::lingering;
            deadline = nowMilliseconds() + lingeringMilliseconds;
        }
        const int timeout =
            stage == Stage::running ? -1 : static_cast<int>(std::max<std::int64_t>(0, deadline - nowMilliseconds()));
        pollfd watched{signals.descriptor(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 && stage == Stage::running) {
            while (::waitpid(host, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (ready <= 0) {
            if (stage == Stage::lingering) {
                ended = signalChildren(SIGTERM);
                stage = Stage::ending;
                deadline = nowMilliseconds() + endingMilliseconds;
                continue;
            }
            // Killed, an orphan's children come here next; a child that
            // cannot be signalled is another user's, and is left.
            const std::size_t killed = signalChildren(SIGKILL);
            if (killed == 0 && stage == Stage::killing)
                break;
            ended = std::max(ended, killed);
            stage = Stage::killing;
            deadline = nowMilliseconds() + 100;
            continue;
        }
        signalfd_siginfo received{};
        if (::read(signals.descriptor(), &received, sizeof received) != static_cast<ssize_t>(sizeof received))
            continue;
        const auto signal = static_cast<int>(received.ssi_signo);
        if (signal == SIGCHLD)
            continue;
        // The terminal's signals went to the whole process group, the host
        // in it; one that a process sent the tool alone goes on. Once the
        // host has ended, one cuts the wait for what it left short.
        if (!hostEnded)
            endedFor = passOnToFirstProcess(host, signal, received.ssi_code == SI_KERNEL) ? signal : endedFor;
        else if (stage == Stage::lingering)
            deadline = nowMilliseconds();
    }
    if (ended > 0)
        std::fprintf(stderr, "darozo: run: ended %zu process%s that the host left running with its ports\n", ended,
                     ended == 1 ? "" : "es");
    HostEnd end;
    if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status) == SIGKILL && endedFor != 0 ? endedFor : WTERMSIG(status);
    else
        end.exitStatus = WEXITSTATUS(status);
    return end;
}

// Made before the fork: execvp takes its arguments as C strings ending in null.
std::vector<char*> execArguments(const std::vector<std::string>& command)
{
    std::vector<char*> arguments;
    for (const auto& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    return arguments;
}

} // namespace

// Only ever ioperm, which reaches every port number: iopl would grant all
// 65,536 ports and let the process disable interrupts as well.
std::optional<PortRightsRefusal> obtainPortRights(const PortRange& ports)
{
    if (withRightToPorts([&] { return ::ioperm(ports.first, ports.count, 1); }) == 0)
        return std::nullopt;
    const int error = errno;
    return PortRightsRefusal{std::string("ioperm: ") + std::strerror(error),
                             error == ENOSYS ? "this kernel lets no process use I/O ports (built without ioperm and iopl)"
                                             : noPermissionAdvice()};
}

std::string noPermissionAdvice()
{
    return "run as root or with CAP_SYS_RAWIO";
}

void dropPortRights()
{
    if (!common::giveUpPortRights())
        throw noAccess(std::string("cannot give up this process's port rights (") + std::strerror(errno) + ")");
}

HostEnd runOnVirtualBoard(const std::filesystem::path&, const std::vector<std::string>& command)
{
    // The tool's own width has its files where the tool found its virtual
    // board; a host of the other width needs that width's.
    requireHostSupport(programBits(command[0]), {hostfile::virtualLibrary, hostfile::virtualPreload}, command[0]);
    const std::string library = forEveryWidth(hostfile::virtualLibrary);
    // The virtual library first: the host's own libdarozo32 is then the one
    // already loaded under its name, whatever run path the host carries.
    std::string preloads = library + " " + forEveryWidth(hostfile::virtualPreload);
    if (const char* earlier = std::getenv("LD_PRELOAD"); earlier != nullptr && *earlier != '\0')
        preloads += std::string(" ") + earlier;
    std::string libraryPath = std::filesystem::path(library).parent_path().string();
    if (const char* earlier = std::getenv("LD_LIBRARY_PATH"); earlier != nullptr && *earlier != '\0')
        libraryPath += std::string(":") + earlier;
    ::setenv("LD_PRELOAD", preloads.c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
    // The virtual preload loads it by this name, $LIB and all.
    ::setenv(common::environment::handoff::virtualLibrary, library.c_str(), 1);

    // Here, before the fork, so that the tool waiting for the host holds
    // no more than the host: no port right, no capability, no way to gain
    // either.
    dropPortRights();
    // Whoever started it, root in a container too, the host holds no
    // capability and can gain none: /dev/port and the like stay shut.
    emptyCapabilityBoundingSet();
    clearCapabilities();
    if (!keepFromPortRights()) {
        const int refusal = errno;
        if (!kernelGrantsNoPortRights())
            throw noAccess(std::string("cannot keep the host program from the real ports (seccomp: ") +
                           std::strerror(refusal) + "); refusing to run it on the virtual board");
    }

    LossListener losses;
    int failurePipe[2];
    if (::pipe2(failurePipe, O_CLOEXEC) != 0)
        cannotStartHost("pipe2", errno);
    const Descriptor failureRead(failurePipe[0]);
    Descriptor failureWrite(failurePipe[1]);
    const WaitedSignals signals;

    std::vector<char*> arguments = execArguments(command);
    const pid_t tool = ::getpid();
    const pid_t host = ::fork();
    if (host < 0)
        cannotStartHost("fork", errno);
    if (host == 0) {
        // Only system calls from here: the host's own Landlock domain keeps
        // it from every process outside, the waiting tool too.
        keepFromOtherProcesses();
        closeDescriptorsOnExec();
        losses.inheritByHost();
        signals.restoreForHost();
        // As when the tool was the host: ending the tool ends the host.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() == tool)
            ::execvp(arguments[0], arguments.data());
        const int failure = errno;
        [[maybe_unused]] const ssize_t told = ::write(failureWrite.get(), &failure, sizeof failure);
        ::_exit(static_cast<int>(common::Exit::execFailed));
    }
    losses.closeHostEnd();
    failureWrite.close();
    keepOnly({losses.toolEnd(), failureRead.get(), signals.descriptor()});
    // Not even a process of the same user without Landlock reaches into the
    // waiting tool.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    int failure = 0;
    ssize_t told = 0;
    do {
        told = ::read(failureRead.get(), &failure, sizeof failure);
    } while (told < 0 && errno == EINTR);
    if (told == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (::waitpid(host, &status, 0) < 0 && errno == EINTR) {
        }
        throw programNotStarted(command[0], failure);
    }
    return waitForHost(host, signals, losses);
}

namespace {

[[noreturn]] void refuseNamespace(int error)
{
    throw noAccess(std::string("run: the host cannot have a PID namespace of its own (unshare: ") + std::strerror(error) +
                   (error == EPERM ? "; the kernel refuses a user namespace inside a chroot, or where "
                                     "user.max_user_namespaces is 0"
                                   : "") +
                   "); without one what the host left running could keep its ports after it; refusing to run it");
}

// Once: the kernel lets a map be written once, by a process that holds
// CAP_SYS_ADMIN in the namespace, and its files only to an owner that can
// open them, which takes a dumpable process.
void mapOwnIds(std::uint32_t uid, std::uint32_t gid)
{
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    const auto write = [](const char* path, const std::string& text) {
        const Descriptor file(::open(path, O_WRONLY | O_CLOEXEC));
        if (file.get() < 0 || ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            refuseNamespace(errno);
    };
    write("/proc/self/setgroups", "deny");
    write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

} // namespace

// Three processes: the tool waits; a starter, its child, takes the ports
// and makes the host's PID namespace; the host, the starter's child and the
// first process of that namespace, comes to the tool as the starter ends.
// When the host ends the kernel kills every process left in its namespace,
// whatever became of the tool: nothing outside the namespace but the
// starter, until its end, ever holds the ports.
HostEnd runAndOutlive(const std::function<void()>& grantPorts, const std::function<void()>& becomeHostUser,
                      const std::function<void()>& readyWaiter, const std::vector<std::string>& command)
{
    const WaitedSignals signals;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        cannotStartHost("prctl", errno);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        cannotStartHost("pipe2", errno);
    Descriptor hostIdRead(ends[0]), hostIdWrite(ends[1]);
    if (::pipe2(ends, O_CLOEXEC) != 0)
        cannotStartHost("pipe2", errno);
    Descriptor goRead(ends[0]), goWrite(ends[1]);
    std::vector<char*> arguments = execArguments(command);
    const pid_t starter = ::fork();
    if (starter < 0)
        cannotStartHost("fork", errno);
    if (starter == 0) {
        hostIdRead.close();
        goWrite.close();
        grantPorts();
        // Root makes the namespace before it becomes the host's user; the
        // caller, holding no capability, in a user namespace of its own
        // with only its own ids mapped.
        const bool made = ::unshare(CLONE_NEWPID) == 0;
        becomeHostUser();
        const std::uint32_t uid = ::getuid(), gid = ::getgid();
        if (!made && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
            refuseNamespace(errno);
        const pid_t host = ::fork();
        if (host < 0)
            cannotStartHost("fork", errno);
        if (host > 0) {
            if (!common::giveUpPortRights()) {
                std::fprintf(stderr, "darozo: run: cannot give up the ports once the host was started (%s); it is "
                                     "not run\n", std::strerror(errno));
                ::_exit(static_cast<int>(common::Exit::noAccess));
            }
            [[maybe_unused]] const ssize_t told = ::write(hostIdWrite.get(), &host, sizeof host);
            ::_exit(0);
        }
        hostIdWrite.close();
        if (!made) {
            mapOwnIds(uid, gid);
            // All that the user namespace gave, the bounding set too.
            clearNamespaceCapabilities();
        }
        // The tool says go once the starter has ended and the host is its
        // child: then, as when the tool was the host, ending the tool ends
        // the host, and with it the namespace.
        char go = 0;
        ssize_t got = 0;
        do {
            got = ::read(goRead.get(), &go, 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1)
            ::_exit(common::endedBySignal(SIGKILL));
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        pollfd tool{goRead.get(), POLLIN, 0};
        if (::poll(&tool, 1, 0) != 0)
            ::_exit(common::endedBySignal(SIGKILL));
        goRead.close();
        signals.restoreForHost();
        closeDescriptorsOnExec();
        ::execvp(arguments[0], arguments.data());
        throw programNotStarted(command[0], errno);
    }
    hostIdWrite.close();
    goRead.close();
    readyWaiter();
    keepOnly({signals.descriptor(), hostIdRead.get(), goWrite.get()});
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    pid_t host = 0;
    ssize_t told = 0;
    do {
        told = ::read(hostIdRead.get(), &host, sizeof host);
    } while (told < 0 && errno == EINTR);
    int status = 0;
    while (::waitpid(starter, &status, 0) < 0 && errno == EINTR) {
    }
    if (told != static_cast<ssize_t>(sizeof host)) {
        // The starter's refusal, said already; or it was killed, and the
        // host, if it was made, ends on its own without a go.
        HostEnd end;
        if (WIFSIGNALED(status))
            end.signal = WTERMSIG(status);
        else
            end.exitStatus = WEXITSTATUS(status);
        return end;
    }
    [[maybe_unused]] const ssize_t written = ::write(goWrite.get(), "g", 1);
    return waitForAll(host, signals);
}

namespace {

// The session whose server folder is `folder`, if its wineserver runs: it
// holds a write lock on the folder's file "lock".
std::optional<WineSession> sessionIn(const std::string& folder)
{
    const Descriptor lock(
        ::open((folder + "/lock").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (lock.get() < 0)
        return std::nullopt;
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    if (::fcntl(lock.get(), F_GETLK, &held) != 0 || held.l_type == F_UNLCK)
        return std::nullopt;
    WineSession session{folder, held.l_pid, false};
    if (held.l_pid <= 0)
        return session;
    std::FILE* status = std::fopen(("/proc/" + std::to_string(held.l_pid) + "/status").c_str(), "re");
    if (status == nullptr)
        return session;
    bool noNewPrivileges = false, filtered = false, noCapabilities = true;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        const std::string_view text(line);
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view field = text.substr(0, colon);
        std::string_view value = text.substr(colon + 1);
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        value = value.substr(0, value.find_first_of(" \t\n"));
        if (field == "NoNewPrivs")
            noNewPrivileges = value == "1";
        else if (field == "Seccomp")
            filtered = value == "2";
        else if (field == "CapEff" || field == "CapPrm")
            noCapabilities = noCapabilities && value == "0000000000000000";
    }
    std::fclose(status);
    session.restricted = noNewPrivileges && filtered && noCapabilities;
    return session;
}

} // namespace

std::optional<WineSession> runningWineSession(const std::filesystem::path& prefix)
{
    struct stat folder {};
    if (::stat(prefix.c_str(), &folder) != 0)
        return std::nullopt;
    char session[64];
    std::snprintf(session, sizeof session, "server-%llx-%llx", static_cast<unsigned long long>(folder.st_dev),
                  static_cast<unsigned long long>(folder.st_ino));
    // Where Wine keeps the session's socket and lock: /tmp/.wine-UID as
    // Wine has it, or, as Debian's Wine has it, a folder made with mkdtemp
    // whose name the prefix's file "wineserver" holds, in TMPDIR or /tmp.
    std::vector<std::string> folders{"/tmp/.wine-" + std::to_string(::getuid())};
    if (std::FILE* named = std::fopen((prefix / "wineserver").c_str(), "re")) {
        char name[32] = {};
        const std::size_t length = std::fread(name, 1, sizeof name - 1, named);
        std::fclose(named);
        const std::string_view text(name, length);
        if (text.size() == 11 && text.substr(0, 5) == "wine-" &&
            std::all_of(text.begin() + 5, text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
            if (const char* temporary = std::getenv("TMPDIR"); temporary != nullptr && *temporary == '/')
                folders.push_back(std::string(temporary) + "/" + std::string(text));
            folders.push_back("/tmp/" + std::string(text));
        }
    }
    for (const auto& top : folders) {
        if (auto found = sessionIn(top + "/" + session))
            return found;
    }
    return std::nullopt;
}

} // namespace darozo::tool
