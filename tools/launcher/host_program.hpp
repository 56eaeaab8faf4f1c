#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/tool_error.hpp"

namespace darozo::tool {

// The refusal when `darozo run` could not start PROGRAM, on either board;
// `error` is what exec said. Where exec's word would send the user the
// wrong way it says what PROGRAM is: a folder, a FIFO or another file that
// is not a regular one, a script whose interpreter is missing, a program
// whose loader is.
ToolError programNotStarted(const std::string& program, int error);

// The refusal for a program that Wine is to read (`wine PROGRAM`), named by
// its path, as exec would refuse it: missing, a folder, not a regular file.
// Nothing if it is a regular file.
std::optional<ToolError> unreadableProgram(const std::string& program);

// Up to `size` bytes from the start of the file at `path`, a regular file
// only (never a device or a pipe, which could block the read); nothing if
// it is not one or cannot be read.
std::optional<std::vector<unsigned char>> regularFileStart(const std::filesystem::path& path, std::size_t size);

// The unsigned number of `length` bytes at `at`, least significant first,
// as the headers of programs hold them; `at + length` must lie within.
std::uint64_t littleEndian(std::span<const unsigned char> bytes, std::size_t at, std::size_t length);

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
