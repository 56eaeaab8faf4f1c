#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "atomic_file.hpp"

namespace darozo::tool {

// A named input read block by block, "-" being standard input; a failure
// names `what` and the input.
class Input {
public:
    Input(const std::string& name, const std::string& what);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Up to `size` bytes: fewer only at the end of the input, 0 past it.
    std::size_t read(char* buffer, std::size_t size);
    // The input as messages name it.
    const std::string& shown() const { return shown_; }
    static std::string shownAs(const std::string& name, const std::string& what);

private:
    std::string shown_;
    std::FILE* file_;
    bool standardInput_;
};

// The whole of a named input of at most `limit` bytes. A longer one is
// refused after one byte more, by a message that names the input, the limit
// and `limitReason`, what the limit is.
std::string readInput(const std::string& name, const std::string& what, std::size_t limit,
                      const std::string& limitReason);

// Room on the disk for what would otherwise grow in memory with the input:
// an unnamed temporary file (system.hpp), written at its end through a buffer
// and read back anywhere. A failure is bad input that names `what`.
class ScratchFile {
public:
    explicit ScratchFile(std::string what);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    void append(const void* data, std::size_t size);
    // `size` bytes from `offset`, which must lie within what was appended.
    void read(std::uint64_t offset, void* data, std::size_t size);
    std::uint64_t size() const { return written_ + pending_.size(); }

private:
    void flush();
    [[noreturn]] void fail(const char* doing) const;

    std::string what_;
    std::FILE* file_;
    std::string pending_;
    std::uint64_t written_ = 0;
};

// Replaces `path` with `content` as common::writeFileAtomically does: it
// holds either what it held before or all of content (a device, a pipe or
// one of the tool's own descriptors is written as it is).
void writeFileAtomically(const std::filesystem::path& path, const std::string& content, const std::string& what);
// The content as `produce` writes it, piece by piece; if it throws, the file
// is untouched and its exception goes on (a ToolError as it is).
void writeFileAtomically(const std::filesystem::path& path, const common::ContentProducer& produce,
                         const std::string& what);

// The same in two steps, for output made by work that leaves traces of its
// own (a dump moves the board's registers): the place is found, or the
// output refused, before that work starts.
class OutputFile {
public:
    OutputFile(const std::filesystem::path& path, const std::string& what);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const std::string& content) const;
    void write(const common::ContentProducer& produce) const;

private:
    std::string refusal(const std::exception& error) const;

    std::filesystem::path path_;
    std::string what_;
    std::unique_ptr<common::FileReplacement> replacement_;
};

} // namespace darozo::tool
