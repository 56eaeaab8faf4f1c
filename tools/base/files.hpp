#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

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

// Replaces `path` with `content` as common::writeFileAtomically does: it
// holds either what it held before or all of content (a device, a pipe or
// one of the tool's own descriptors is written as it is).
void writeFileAtomically(const std::filesystem::path& path, const std::string& content, const std::string& what);

} // namespace darozo::tool
