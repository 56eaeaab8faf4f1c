#include "cli/library.hpp"

#include <string>

#include "base/system.hpp"
#include "base/tool_error.hpp"

namespace darozo::tool {

namespace {

template <typename Function>
void find(void* module, const std::filesystem::path& path, const char* what, const char* name, Function& function)
{
    void* address = libraryFunction(module, name);
    if (address == nullptr)
        throw noAccess(std::string(what) + " " + path.string() + " has no " + name);
    function = reinterpret_cast<Function>(address);
}

// Installed, and in the build tree, at the same place from the tool.
std::filesystem::path besideTheTool(const char* relative, const char* what)
{
    const auto candidate = ownExecutable().parent_path() / relative;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error))
        return std::filesystem::weakly_canonical(candidate, error);
    throw noAccess(std::string("cannot find ") + what + ": looked for " + candidate.lexically_normal().string());
}

// `what` names the flavour in messages.
Library loadFlavour(const std::filesystem::path& path, const char* what)
{
    void* module = loadLibraryFile(path);
    Library loaded{};
    find(module, path, what, "VexaIoVersion", loaded.ioVersion);
    find(module, path, what, "VexaInpb", loaded.inpb);
    find(module, path, what, "VexaInpw", loaded.inpw);
    find(module, path, what, "VexaOutpb", loaded.outpb);
    find(module, path, what, "VexaOutpw", loaded.outpw);
    find(module, path, what, "VexaPortSet", loaded.portSet);
    find(module, path, what, "VexaReset", loaded.reset);
    find(module, path, what, "VexaMemoryRead", loaded.memoryRead);
    find(module, path, what, "VexaMemoryWrite", loaded.memoryWrite);
    find(module, path, what, "QueryCounter", loaded.queryCounter);
    find(module, path, what, "QueryFrequency", loaded.queryFrequency);
    // Every flavour shares one module name; a loader that handed back the
    // library already loaded under it would put the plain library in its
    // place: the real ports behind --virtual, or no trace behind --trace.
    for (void* function : {reinterpret_cast<void*>(loaded.inpb), reinterpret_cast<void*>(loaded.outpw)}) {
        std::error_code error;
        const auto file = libraryFileOf(function);
        if (file.empty() || !std::filesystem::equivalent(file, path, error))
            throw noAccess("loading " + path.string() + " gave " + (file.empty() ? "an unknown library" : file.string()) +
                           ", not " + what);
    }
    return loaded;
}

constexpr const char* virtualLibraryCalled = "the virtual board library";
constexpr const char* tracedLibraryCalled = "the traced library of the real board";

} // namespace

const Library& linkedLibrary()
{
    static const Library linked{VexaIoVersion, VexaInpb,       VexaInpw,      VexaOutpb,
                                VexaOutpw,     VexaPortSet,    VexaReset,     VexaMemoryRead,
                                VexaMemoryWrite, QueryCounter, QueryFrequency};
    return linked;
}

std::filesystem::path virtualLibraryPath()
{
    return besideTheTool(DAROZO_VIRTUAL_LIBRARY_INSTALLED, virtualLibraryCalled);
}

Library loadVirtualLibrary(const std::filesystem::path& path)
{
    return loadFlavour(path, virtualLibraryCalled);
}

std::filesystem::path tracedLibraryPath()
{
    return besideTheTool(DAROZO_TRACED_LIBRARY_INSTALLED, tracedLibraryCalled);
}

Library loadTracedLibrary(const std::filesystem::path& path)
{
    return loadFlavour(path, tracedLibraryCalled);
}

} // namespace darozo::tool
