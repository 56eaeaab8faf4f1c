/*
 * Provides the tool's system services through the Win32 API and the Microsoft C runtime. Win32
 * calls report errors through GetLastError, so openScratchFile sets errno itself for callers that
 * print it. Library handles travel as void* and are cast back to HMODULE, and a loaded library can
 * be found again from the address of a function inside it.
 */
#include <cerrno>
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
    // In text mode the runtime would write each line feed as CR LF and take Ctrl-Z in input as its
    // end, which would damage binary words.
    _setmode(_fileno(stream), _O_BINARY);
}

// The C library's tmpfile makes its file in the root of the drive, where a
// user may not write: this one is in the user's folder for temporary files.
std::FILE* openScratchFile()
{
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    // GetTempPathW returns the size it needs when the buffer is too small, hence the test against
    // MAX_PATH. With 0 as its number, GetTempFileNameW picks a free name and creates the file, so
    // CREATE_ALWAYS below reopens an existing one.
    if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"dzo", 0, name) == 0) {
        errno = EACCES;
        return nullptr;
    }
    // Share mode 0 keeps other processes from opening the file, and the delete-on-close flag
    // removes it even if this process ends abnormally.
    HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // No handle exists to delete the file on close, so the one GetTempFileNameW created is
        // removed by name.
        DeleteFileW(name);
        errno = EACCES;
        return nullptr;
    }
    // Ownership moves along: the descriptor takes over the handle, then the stream takes over the
    // descriptor. Each failure path therefore closes just the current owner; closing the handle as
    // well would close it twice.
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(file);
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, "w+b");
    if (stream == nullptr)
        _close(descriptor);
    return stream;
}

bool seekFile(std::FILE* stream, std::uint64_t offset)
{
    return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::filesystem::path ownExecutable()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            throw noAccess("cannot find this program's own file");
        // A truncated path returns the buffer's full size, so only a smaller length proves that it
        // is complete. Otherwise the buffer doubles, from 260 to 520 to 1040 characters, and the
        // call is repeated.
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
    // A path that fills the buffer may be cut off, so it counts as unknown; there is no retry with
    // a larger buffer as in ownExecutable.
    if (length == 0 || length == path.size())
        return {};
    path.resize(length);
    return path;
}

void unloadLibraryOf(void* function)
{
    HMODULE module = nullptr;
    // The lookup adds no reference of its own, so FreeLibrary drops one taken by an earlier load.
    // The library stays loaded while other references remain.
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
    // An empty value removes the variable from the runtime's copy, whereas the Win32 call needs a
    // null pointer for that.
    _putenv_s(name, "");
    SetEnvironmentVariableA(name, nullptr);
}

void endBySignal(int signal)
{
    // Only the exit status carries the signal here. _Exit skips exit handlers and static
    // destructors.
    std::_Exit(common::endedBySignal(signal));
}

} // namespace darozo::tool
