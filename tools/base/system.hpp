#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace darozo::tool {

// What every part of the tool needs of the system it runs on and holds no
// privilege; one source file per platform provides it.

void useBinaryMode(std::FILE* stream);

// An unnamed file for reading and writing that goes when it is closed or the
// process ends, in the system's folder for them; null with errno set if none
// can be made.
std::FILE* openScratchFile();
// Moves `stream` to `offset` from its start, past 2 GiB as well.
bool seekFile(std::FILE* stream, std::uint64_t offset);

std::filesystem::path ownExecutable();

// A shared library loaded by its full path, never by its module name alone;
// refused with Exit::noAccess. Nothing if the function is not there.
void* loadLibraryFile(const std::filesystem::path& path);
void* libraryFunction(void* module, const char* name);
// The file of the loaded library that holds `function`; empty if unknown.
std::filesystem::path libraryFileOf(void* function);
// Unloads the library that holds `function`, running its handlers for the
// process's end now (Windows); nothing where it is never unloaded and they
// run at exit before those registered earlier (Linux: -z nodelete).
void unloadLibraryOf(void* function);

void setEnvironment(const char* name, const std::string& value);
void unsetEnvironment(const char* name);

// Ends this process by `signal`, as the host ended, without a core file of
// its own; with the status 128 + signal if the signal does not end it.
[[noreturn]] void endBySignal(int signal);

} // namespace darozo::tool
