#include "virtual_copy.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

#include "trace_format.hpp"

namespace darozo::bench {

namespace {

template <typename Function>
void resolve(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr)
        throw std::runtime_error(std::string("the virtual library exports no ") + name);
}

} // namespace

VirtualCopy loadVirtualCopy(const std::filesystem::path& library, const std::filesystem::path& directory,
                            const std::string& name, const std::string& trace)
{
    namespace trace_format = virt::trace;
    const auto copy = directory / name;
    std::filesystem::copy_file(library, copy, std::filesystem::copy_options::overwrite_existing);
    ::setenv("DAROZO32_VIRTUAL_STATE", (directory / "board.state").c_str(), 1);
    ::setenv("DAROZO32_VIRTUAL_BASE", "0x300", 1);
    ::setenv(trace_format::pathVariable, trace.c_str(), 1);
    ::setenv(trace_format::limitVariable, "64G", 1);

    VirtualCopy result;
    result.handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (result.handle == nullptr)
        throw std::runtime_error(std::string("cannot load ") + copy.string() + ": " + dlerror());
    resolve(result.handle, "VexaInpw", result.inpw);
    resolve(result.handle, "VexaOutpw", result.outpw);
    resolve(result.handle, "VexaPortSet", result.portSet);
    resolve(result.handle, "VexaReset", result.reset);
    resolve(result.handle, "VexaMemoryRead", result.memoryRead);
    resolve(result.handle, "VexaMemoryWrite16", result.memoryWrite16);
    // The first access reads the settings above; later copies may change them.
    result.inpw(virtualBase);
    ::unsetenv(trace_format::pathVariable);
    return result;
}

} // namespace darozo::bench
