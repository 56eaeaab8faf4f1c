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
