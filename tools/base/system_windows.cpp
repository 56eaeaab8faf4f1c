#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "base/system.hpp"
#include "base/tool_error.hpp"
#include "exit_status.hpp"

namespace darozo::tool {

void useBinaryMode(std::FILE* stream)
{
    _setmode(_fileno(stream), _O_BINARY);
}

std::filesystem::path ownExecutable()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            throw noAccess("cannot find this program's own file");
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

void* loadLibraryFile(const std::filesystem::path& path)
{
    // By its full path, so that Windows does not hand back the library of
    // the same module name that this program already links.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr)
        throw noAccess("cannot load " + path.string() + " (error " + std::to_string(GetLastError()) + ")");
    return reinterpret_cast<void*>(module);
}

void* libraryFunction(void* module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

std::filesystem::path libraryFileOf(void* function)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(function), &module))
        return {};
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length == path.size())
        return {};
    path.resize(length);
    return path;
}

void unloadLibraryOf(void* function)
{
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(function), &module))
        FreeLibrary(module);
}

void setEnvironment(const char* name, const std::string& value)
{
    // Both the C runtime's copy, which getenv reads, and the process's.
    _putenv_s(name, value.c_str());
    SetEnvironmentVariableA(name, value.c_str());
}

void unsetEnvironment(const char* name)
{
    _putenv_s(name, "");
    SetEnvironmentVariableA(name, nullptr);
}

void endBySignal(int signal)
{
    std::_Exit(common::endedBySignal(signal));
}

} // namespace darozo::tool
