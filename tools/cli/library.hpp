#pragma once

#include <darozo32.h>

#include <filesystem>

namespace darozo::tool {

// The library's public functions as the tool calls them: either the real
// library it links, or the virtual-board library loaded at run time. Every
// command goes through one of these, so that on the virtual board the tool
// runs no port instruction of its own.
struct Library {
    decltype(&VexaIoVersion) ioVersion;
    decltype(&VexaInpb) inpb;
    decltype(&VexaInpw) inpw;
    decltype(&VexaOutpb) outpb;
    decltype(&VexaOutpw) outpw;
    decltype(&VexaPortSet) portSet;
    decltype(&VexaReset) reset;
    decltype(&VexaMemoryRead) memoryRead;
    decltype(&VexaMemoryWrite) memoryWrite;
    decltype(&QueryCounter) queryCounter;
    decltype(&QueryFrequency) queryFrequency;
};

const Library& linkedLibrary();

// Where the virtual-board library lies, relative to this program: the
// installed layout first, then the build tree. Refused with Exit::noAccess
// when neither holds it.
std::filesystem::path virtualLibraryPath();

// Loads the virtual-board library from `path`. Refused with Exit::noAccess
// if it cannot be loaded, lacks a function, or turns out to be the linked
// library itself.
Library loadVirtualLibrary(const std::filesystem::path& path);

// The real board's traced library (--trace on real ports), found and loaded
// as the virtual one is. It opens the trace at its first call, so it is
// called only once every privilege is gone.
std::filesystem::path tracedLibraryPath();
Library loadTracedLibrary(const std::filesystem::path& path);

} // namespace darozo::tool
