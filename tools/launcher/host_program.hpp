#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/tool_error.hpp"

namespace darozo::tool {

// The refusal when `darozo run` could not start PROGRAM, on either board;
// `error` is what exec said. A folder is named as one, where exec would say
// only that it may not be run.
ToolError programNotStarted(const std::string& program, int error);

// What exec tries for PROGRAM, in its order: the name itself if it holds a
// slash, else the name in each folder of PATH (an empty one being the
// current folder).
std::vector<std::filesystem::path> execCandidates(const std::string& program);

// The file exec would run for `program`: the first of its candidates that
// is a file someone may run; nothing if there is none.
std::optional<std::filesystem::path> findProgram(const std::string& program);

// What an ELF program's dynamic section and dynamic symbols say of its port
// I/O: whether it needs a darozo32 library (libdarozo32.so.N), and whether it
// imports ioperm or iopl, as a program that executes IN and OUT itself does.
// Nothing where the bytes cannot tell: not a little-endian ELF file, no
// section headers, no dynamic section (a static program), or any table out
// of bounds.
struct ElfPortUse {
    bool loadsTheLibrary;
    bool asksForPortRights;
    friend bool operator==(const ElfPortUse&, const ElfPortUse&) = default;
};
std::optional<ElfPortUse> elfPortUse(std::span<const unsigned char> file);

} // namespace darozo::tool
