#include "launcher/host_support.hpp"
#include "base/system.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/host_platform.hpp"
#include "launcher/host_program.hpp"
#include "base/input_limits.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace hostfile {
const char* const virtualLibrary = DAROZO_HOST_VIRTUAL_LIBRARY;
const char* const virtualPreload = DAROZO_HOST_VIRTUAL_PRELOAD;
const char* const grantPreload = DAROZO_HOST_GRANT_PRELOAD;
const char* const tracedLibrary = DAROZO_HOST_TRACED_LIBRARY;
} // namespace hostfile

namespace {

constexpr int ownBits = sizeof(void*) == 8 ? 64 : 32;

struct Width {
    int bits;
    const char* libdir;     // what ld.so's $LIB stands for in a process of this width
    const char* debianArch; // for the package's name
};
constexpr Width widths[] = {{32, DAROZO_LIBDIR_32, DAROZO_DEBIAN_ARCH_32}, {64, DAROZO_LIBDIR_64, DAROZO_DEBIAN_ARCH_64}};

// $LIB leads to the tool's libdir only where that is the loader's own
// lib/<triplet>; a build given another libdir serves hosts of its own width
// alone, by the plain path.
constexpr bool libdirIsTheLoaders = DAROZO_LIBDIR_IS_THE_LOADERS;

const Width& widthOf(int bits)
{
    return widths[bits == 32 ? 0 : 1];
}

std::filesystem::path treeTop()
{
    const auto top = (ownExecutable().parent_path() / DAROZO_TOOL_TO_PREFIX).lexically_normal();
    // Without the trailing slash that normalising "bin/.." leaves.
    return top.has_filename() || top == top.root_path() ? top : top.parent_path();
}

std::filesystem::path libdirOf(int bits)
{
    return treeTop() / (libdirIsTheLoaders ? widthOf(bits).libdir : DAROZO_LIBDIR);
}

} // namespace

namespace {

// The start of the file exec would run for `program`, at most `limit` bytes;
// nothing if it is no regular file (never blocking on a FIFO), or cannot be
// read with the caller's rights.
std::optional<std::vector<unsigned char>> programStart(const std::string& program, std::size_t limit)
{
    for (const auto& path : execCandidates(program)) {
        if (::access(path.c_str(), X_OK) != 0)
            continue;
        const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (file < 0)
            return std::nullopt;
        struct stat status {};
        // Exec passes over what is not a regular file, a folder too.
        if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(file);
            continue;
        }
        std::optional<std::vector<unsigned char>> bytes;
        bytes.emplace(std::min(limit, static_cast<std::size_t>(std::max<off_t>(status.st_size, 0))));
        std::size_t filled = 0;
        while (filled < bytes->size()) {
            const ssize_t got = ::read(file, bytes->data() + filled, bytes->size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        bytes->resize(filled);
        ::close(file);
        return bytes;
    }
    return std::nullopt;
}

} // namespace

int programBits(const std::string& program)
{
    const auto start = programStart(program, 5);
    if (!start || start->size() < 5 || std::string_view(reinterpret_cast<const char*>(start->data()), 4) != "\x7f"
                                                                                                          "ELF")
        return 0;
    return (*start)[4] == 1 ? 32 : (*start)[4] == 2 ? 64 : 0;
}

bool runsItsOwnPortInstructions(const std::string& program)
{
    const auto bytes = programStart(program, limits::hostProgramBytes);
    if (!bytes)
        return false;
    const auto use = elfPortUse(*bytes);
    return use && use->asksForPortRights && !use->loadsTheLibrary;
}

std::string forEveryWidth(const std::string& inLibdir)
{
    const std::string top = treeTop().string();
    // A blank or a colon would end the entry; a dollar sign would start a
    // token of the loader's.
    if (top.find_first_of(" :$") != std::string::npos)
        throw noAccess("run: the path " + common::escaped(top) +
                       " holds a blank, a colon or a dollar sign, which LD_PRELOAD cannot carry");
    return (std::filesystem::path(top) / (libdirIsTheLoaders ? "$LIB" : DAROZO_LIBDIR) / inLibdir).string();
}

void requireHostSupport(int bits, std::initializer_list<const char*> files, const std::string& program)
{
    const int width = bits == 0 ? ownBits : bits;
    const std::string shown = "PROGRAM " + common::quoted(program) + " is a " + std::to_string(width) + "-bit program";
    if (!libdirIsTheLoaders && width != ownBits)
        throw noAccess("run: " + shown + ", and this darozo, built with the libdir " DAROZO_LIBDIR
                       " (not the loader's $LIB), serves " + std::to_string(ownBits) + "-bit hosts alone");
    const auto libdir = libdirOf(width);
    for (const char* file : files) {
        const auto path = libdir / file;
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error))
            continue;
        const std::string package = std::string(DAROZO_HOST_SUPPORT_PACKAGE) + ":" + widthOf(width).debianArch;
        throw noAccess("run: " + (bits == 0 ? std::string("") : shown + ", and ") + "darozo has no " +
                       path.filename().string() + " for " + std::to_string(width) + "-bit hosts in " +
                       common::escaped(path.parent_path().string()) + ": install the package " + package);
    }
}

} // namespace darozo::tool
