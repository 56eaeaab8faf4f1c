#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/io.h>
#include <unistd.h>

#include "host_platform.hpp"
#include "numbers.hpp"
#include "tool_error.hpp"

namespace darozo::tool {

namespace {

// ioperm covers the ports below this; beyond it only iopl grants access.
constexpr std::uint32_t iopermLimit = 0x400;

std::filesystem::path preloadLibrary()
{
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        throw noAccess("cannot find this program's own directory (/proc/self/exe)");
    const std::filesystem::path directory =
        std::filesystem::path(std::string(self, static_cast<std::size_t>(length))).parent_path();
    for (const auto& candidate :
         {directory.parent_path() / "lib" / DAROZO_PRELOAD_NAME, directory / DAROZO_PRELOAD_NAME}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate;
    }
    throw noAccess(std::string("cannot find ") + DAROZO_PRELOAD_NAME + " in " +
                   (directory.parent_path() / "lib").string() + " or " + directory.string());
}

} // namespace

void obtainPortRights(const PortRange& ports)
{
    const std::uint32_t end = ports.first + ports.count;
    const char* call = "ioperm";
    int result = 0;
    if (end <= iopermLimit) {
        result = ::ioperm(ports.first, ports.count, 1);
    } else {
        call = "iopl";
        result = ::iopl(3);
        // Kernels built without iopl grant any port through ioperm instead.
        if (result != 0 && errno == ENOSYS && end <= 0x10000) {
            call = "ioperm";
            result = ::ioperm(ports.first, ports.count, 1);
        }
    }
    if (result != 0) {
        const int error = errno;
        const std::string advice = error == ENOSYS
                                       ? "this kernel lets no process use I/O ports (built without ioperm and iopl)"
                                       : noPermissionAdvice();
        throw noAccess("no permission for " + describe(ports) + " (" + call + ": " + std::strerror(error) +
                       "): " + advice);
    }
}

std::string noPermissionAdvice()
{
    return "run as root or with CAP_SYS_RAWIO";
}

void useBinaryMode(std::FILE*) {}

void runOnVirtualBoard(std::uint16_t base, const std::filesystem::path& statePath,
                       const std::vector<std::string>& command)
{
    const std::string preload = preloadLibrary().string();
    if (preload.find_first_of(" :") != std::string::npos)
        throw noAccess("the preload library's path " + preload +
                       " holds a blank or a colon, which LD_PRELOAD cannot carry");
    std::string preloads = preload;
    if (const char* earlier = std::getenv("LD_PRELOAD"); earlier != nullptr && *earlier != '\0')
        preloads += std::string(" ") + earlier;
    ::setenv("LD_PRELOAD", preloads.c_str(), 1);
    ::setenv("DAROZO32_VIRTUAL_BASE", hex(base, 4).c_str(), 1);
    ::setenv("DAROZO32_VIRTUAL_STATE", std::filesystem::absolute(statePath).c_str(), 1);

    std::vector<char*> arguments;
    for (const auto& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    ::execvp(arguments[0], arguments.data());
    const int error = errno;
    throw badInput("PROGRAM '" + command[0] + "': cannot run it (" + std::strerror(error) + ")");
}

} // namespace darozo::tool
