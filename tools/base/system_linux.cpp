/*
 * Provides the tool's system services on Linux through the C library, /proc and the dynamic
 * loader. The scratch file functions report failure by their return value and errno, while a
 * missing executable path or an unloadable library throws a noAccess refusal.
 */
#include <cerrno>
#include <climits>
#include <limits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/system.hpp"
#include "base/tool_error.hpp"
#include "exit_status.hpp"

namespace darozo::tool {

// Linux streams do not translate line ends, so there is nothing to switch.
void useBinaryMode(std::FILE*) {}

// glibc makes it with O_TMPFILE where it can: a file that never has a name.
std::FILE* openScratchFile()
{
    return std::tmpfile();
}

bool seekFile(std::FILE* stream, std::uint64_t offset)
{
    // A 32-bit build's off_t reaches 2 GiB.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        // Set by hand because no system call has failed; ScratchFile::fail prints the text for
        // errno.
        errno = EFBIG;
        return false;
    }
    return ::fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::filesystem::path ownExecutable()
{
    char self[PATH_MAX];
    // readlink adds no terminating null, so the string below is built from the returned length.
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

void unloadLibraryOf(void*) {}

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

void unsetEnvironment(const char* name)
{
    ::unsetenv(name);
}

void endBySignal(int signal)
{
    // A process killed by a signal does not flush its streams, so buffered output must go out
    // first.
    std::fflush(nullptr);
    // The host wrote its own core file, if it was to write one.
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &core);
    }
    // An inherited "ignore" or an installed handler would otherwise let the process survive the
    // raise.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(signal, &byDefault, nullptr);
    ::raise(signal);
    // If the signal was blocked, the raise only left it pending, and unblocking delivers it. _Exit
    // is reached when the signal's default action does not end a process, as with SIGCHLD.
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::_Exit(common::endedBySignal(signal));
}

} // namespace darozo::tool
