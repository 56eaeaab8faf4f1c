#include "cli/library.hpp"

#include <string>

#include "base/system.hpp"
#include "base/tool_error.hpp"

namespace darozo::tool {

namespace {

template <typename Function>
void find(void* module, const std::filesystem::path& path, const char* name, Function& function)
{
    void* address = libraryFunction(module, name);
    if (address == nullptr)
        throw noAccess("the virtual board library " + path.string() + " has no " + name);
    function = reinterpret_cast<Function>(address);
}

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
    // Installed, and in the build tree, at the same place from the tool.
    const auto candidate = ownExecutable().parent_path() / DAROZO_VIRTUAL_LIBRARY_INSTALLED;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error))
        return std::filesystem::weakly_canonical(candidate, error);
    throw noAccess("cannot find the virtual board library: looked for " + candidate.lexically_normal().string());
}

Library loadVirtualLibrary(const std::filesystem::path& path)
{
    void* module = loadLibraryFile(path);
    Library loaded{};
    find(module, path, "VexaIoVersion", loaded.ioVersion);
    find(module, path, "VexaInpb", loaded.inpb);
    find(module, path, "VexaInpw", loaded.inpw);
    find(module, path, "VexaOutpb", loaded.outpb);
    find(module, path, "VexaOutpw", loaded.outpw);
    find(module, path, "VexaPortSet", loaded.portSet);
    find(module, path, "VexaReset", loaded.reset);
    find(module, path, "VexaMemoryRead", loaded.memoryRead);
    find(module, path, "VexaMemoryWrite", loaded.memoryWrite);
    find(module, path, "QueryCounter", loaded.queryCounter);
    find(module, path, "QueryFrequency", loaded.queryFrequency);
    // Both share one module name; a loader that handed back the library
    // already loaded under it would put the real ports behind --virtual.
    for (void* function : {reinterpret_cast<void*>(loaded.inpb), reinterpret_cast<void*>(loaded.outpw)}) {
        std::error_code error;
        const auto file = libraryFileOf(function);
        if (file.empty() || !std::filesystem::equivalent(file, path, error))
            throw noAccess("loading " + path.string() + " gave " + (file.empty() ? "an unknown library" : file.string()) +
                           ", not the virtual board's library");
    }
    return loaded;
}

} // namespace darozo::tool
