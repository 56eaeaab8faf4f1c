#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

namespace darozo::tool {

// On Linux alone: what `darozo run` puts under a host, one set for each
// width of host, below that width's libdir (lib/<multiarch triplet>) of the
// tree the tool lies in: installed, or the build tree, which has the same
// layout. The files, named below the libdir:
namespace hostfile {
extern const char* const virtualLibrary; // the virtual board
extern const char* const virtualPreload; // beside it, for `run --virtual`
extern const char* const grantPreload;   // for `run --base`
extern const char* const tracedLibrary;  // for `run --base --trace`: the real board's traced library
} // namespace hostfile

// The width of PROGRAM, found as exec finds it: 32 or 64 for an ELF file, 0
// for anything else (a script, a file that is not there or cannot be read).
// Read with the rights the tool has, never blocking.
int programBits(const std::string& program);

// Whether PROGRAM, found as exec finds it, executes IN and OUT itself: an ELF
// file that asks for port rights (it imports ioperm or iopl) and loads no
// darozo32 library. Read with the rights the tool has, never blocking, at
// most limits::hostProgramBytes; false where that cannot tell.
bool runsItsOwnPortInstructions(const std::string& program);

// The file for a host's environment (LD_PRELOAD, LD_LIBRARY_PATH and what
// the virtual preload loads): with ld.so's $LIB in place of the libdir, so
// that a host of either width, and every program it starts, loads its own
// width's file. Refused (Exit::noAccess) where the tree's path holds what
// those variables cannot carry.
std::string forEveryWidth(const std::string& inLibdir);

// Refuses (Exit::noAccess) a host of `bits` (0: of unknown width, which is
// checked as one of the tool's own) when its width lacks one of `files`,
// naming the file missing and the package that brings it.
void requireHostSupport(int bits, std::initializer_list<const char*> files, const std::string& program);

} // namespace darozo::tool
