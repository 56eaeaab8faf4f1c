#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/io.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <span>
#include <vector>

#include "host_platform.hpp"
#include "host_program.hpp"
#include "port_rights.hpp"
#include "privileges.hpp"
#include "arguments.hpp"
#include "tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace {

// What a host on the virtual board may not do, by architecture: a host of
// the other width, or one that uses the x32 calls, must not slip past.
// The calls that grant port rights succeed and grant nothing, so that a host
// that asks for its ports first still runs; the calls that reach into
// another process are refused, so that the host cannot borrow the rights of
// a host of the same user on the real board.
struct FilteredCall {
    std::uint32_t number;
    std::uint32_t answer;
};

constexpr std::uint32_t grantNothing = SECCOMP_RET_ERRNO | 0;
constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t x32CallBit = 0x40000000;

constexpr FilteredCall x86_64Calls[] = {
    {172, grantNothing},              // iopl
    {173, grantNothing},              // ioperm
    {101, refuse},                    // ptrace
    {310, refuse},                    // process_vm_readv
    {311, refuse},                    // process_vm_writev
    {438, refuse},                    // pidfd_getfd
    {x32CallBit | 172, grantNothing}, // x32 iopl
    {x32CallBit | 173, grantNothing}, // x32 ioperm
    {x32CallBit | 521, refuse},       // x32 ptrace
    {x32CallBit | 539, refuse},       // x32 process_vm_readv
    {x32CallBit | 540, refuse},       // x32 process_vm_writev
    {x32CallBit | 438, refuse},       // x32 pidfd_getfd
};
constexpr FilteredCall i386Calls[] = {
    {110, grantNothing}, // iopl
    {101, grantNothing}, // ioperm
    {26, refuse},        // ptrace
    {347, refuse},       // process_vm_readv
    {348, refuse},       // process_vm_writev
    {438, refuse},       // pidfd_getfd
};

void appendCalls(std::vector<sock_filter>& program, std::uint32_t architecture, std::span<const FilteredCall> calls)
{
    // Past this architecture's block if the architecture differs: two
    // instructions a call, the load and the closing allow.
    const auto blockLength = static_cast<std::uint8_t>(2 * calls.size() + 2);
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 0, blockLength));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const auto& call : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.number, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, call.answer));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

// In this process and everything it runs: no_new_privs and a seccomp filter
// survive execve and fork, and no program run from here, root or not, can
// take either back.
bool keepFromPortRights()
{
    std::vector<sock_filter> filter;
    appendCalls(filter, AUDIT_ARCH_X86_64, x86_64Calls);
    appendCalls(filter, AUDIT_ARCH_I386, i386Calls);
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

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

// A kernel built without iopl and ioperm gives no process port rights.
bool kernelGrantsNoPortRights()
{
    return ::syscall(SYS_iopl, 0) != 0 && errno == ENOSYS;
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

void useBinaryMode(std::FILE*) {}

std::filesystem::path ownExecutable()
{
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        throw noAccess("cannot find this program's own file (/proc/self/exe)");
    return std::string(self, static_cast<std::size_t>(length));
}

void* loadLibraryFile(const std::filesystem::path& path)
{
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        throw noAccess("cannot load " + path.string() + ": " + ::dlerror());
    return module;
}

void* libraryFunction(void* module, const char* name)
{
    return ::dlsym(module, name);
}

std::filesystem::path libraryFileOf(void* function)
{
    Dl_info information{};
    if (::dladdr(function, &information) == 0 || information.dli_fname == nullptr)
        return {};
    return information.dli_fname;
}

void setEnvironment(const char* name, const std::string& value)
{
    ::setenv(name, value.c_str(), 1);
}

void dropPortRights()
{
    if (!common::giveUpPortRights())
        throw noAccess(std::string("cannot give up this process's port rights (") + std::strerror(errno) + ")");
}

void runOnVirtualBoard(const std::filesystem::path& virtualLibrary, const std::vector<std::string>& command)
{
    const auto preload = virtualLibrary.parent_path() / DAROZO_PRELOAD_NAME;
    std::error_code error;
    if (!std::filesystem::is_regular_file(preload, error))
        throw noAccess("cannot find " + preload.string() + " beside the virtual board library");
    for (const auto& library : {virtualLibrary.string(), preload.string()}) {
        if (library.find_first_of(" :") != std::string::npos)
            throw noAccess("the path " + library + " holds a blank or a colon, which LD_PRELOAD cannot carry");
    }
    // The virtual library first: the host's own libdarozo32 is then the one
    // already loaded under its name, whatever run path the host carries.
    std::string preloads = virtualLibrary.string() + " " + preload.string();
    if (const char* earlier = std::getenv("LD_PRELOAD"); earlier != nullptr && *earlier != '\0')
        preloads += std::string(" ") + earlier;
    std::string libraryPath = virtualLibrary.parent_path().string();
    if (const char* earlier = std::getenv("LD_LIBRARY_PATH"); earlier != nullptr && *earlier != '\0')
        libraryPath += std::string(":") + earlier;
    ::setenv("LD_PRELOAD", preloads.c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
    ::setenv("DAROZO32_VIRTUAL_LIBRARY", virtualLibrary.c_str(), 1);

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
    keepFromOtherProcesses();
    closeDescriptorsOnExec();

    std::vector<char*> arguments;
    for (const auto& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    ::execvp(arguments[0], arguments.data());
    throw programNotStarted(command[0], errno);
}

} // namespace darozo::tool
