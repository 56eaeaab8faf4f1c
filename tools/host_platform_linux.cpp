#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/io.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host_platform.hpp"
#include "port_rights.hpp"
#include "arguments.hpp"
#include "tool_error.hpp"

namespace darozo::tool {

namespace {

// The system calls that grant port rights, by architecture: a host of the
// other width, or one that uses the x32 calls, must not slip past.
constexpr std::uint32_t x86_64Iopl = 172;
constexpr std::uint32_t x86_64Ioperm = 173;
constexpr std::uint32_t x32CallBit = 0x40000000;
constexpr std::uint32_t i386Ioperm = 101;
constexpr std::uint32_t i386Iopl = 110;

// Makes iopl and ioperm succeed without doing anything, in this process and
// everything it runs: no_new_privs and a seccomp filter survive execve and
// fork, and no program run from here, root or not, can take either back.
bool keepFromPortRights()
{
    constexpr auto load = [](std::uint32_t offset) {
        return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
    };
    constexpr auto jumpIfEqual = [](std::uint32_t value, std::uint8_t ifEqual, std::uint8_t otherwise) {
        return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, ifEqual, otherwise);
    };
    constexpr auto answer = [](std::uint32_t action) { return sock_filter BPF_STMT(BPF_RET | BPF_K, action); };
    constexpr std::uint32_t architecture = offsetof(seccomp_data, arch);
    constexpr std::uint32_t call = offsetof(seccomp_data, nr);
    sock_filter filter[] = {
        /*  0 */ load(architecture),
        /*  1 */ jumpIfEqual(AUDIT_ARCH_X86_64, 0, 6),
        /*  2 */ load(call),
        /*  3 */ jumpIfEqual(x86_64Iopl, 9, 0),
        /*  4 */ jumpIfEqual(x86_64Ioperm, 8, 0),
        /*  5 */ jumpIfEqual(x86_64Iopl | x32CallBit, 7, 0),
        /*  6 */ jumpIfEqual(x86_64Ioperm | x32CallBit, 6, 0),
        /*  7 */ answer(SECCOMP_RET_ALLOW),
        /*  8 */ jumpIfEqual(AUDIT_ARCH_I386, 0, 3),
        /*  9 */ load(call),
        /* 10 */ jumpIfEqual(i386Iopl, 2, 0),
        /* 11 */ jumpIfEqual(i386Ioperm, 1, 0),
        /* 12 */ answer(SECCOMP_RET_ALLOW),
        // Error number 0: the call returns success and grants nothing.
        /* 13 */ answer(SECCOMP_RET_ERRNO | 0),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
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
    if (::ioperm(ports.first, ports.count, 1) == 0)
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
    if (!keepFromPortRights()) {
        const int refusal = errno;
        if (!kernelGrantsNoPortRights())
            throw noAccess(std::string("cannot keep the host program from the real ports (seccomp: ") +
                           std::strerror(refusal) + "); refusing to run it on the virtual board");
    }

    std::vector<char*> arguments;
    for (const auto& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    ::execvp(arguments[0], arguments.data());
    const int failure = errno;
    throw badInput("PROGRAM '" + command[0] + "': cannot run it (" + std::strerror(failure) + ")");
}

} // namespace darozo::tool
