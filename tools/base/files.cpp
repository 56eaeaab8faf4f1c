#include "base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "atomic_file.hpp"
#include "base/system.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

std::string Input::shownAs(const std::string& name, const std::string& what)
{
    return what + " " + common::quoted(name);
}

Input::Input(const std::string& name, const std::string& what)
    : shown_(shownAs(name, what)), file_(stdin), standardInput_(name == "-")
{
    if (standardInput_) {
        useBinaryMode(stdin);
        return;
    }
    std::error_code error;
    if (std::filesystem::is_directory(name, error))
        throw badInput(shown_ + ": is a directory");
    file_ = std::fopen(name.c_str(), "rb");
    if (file_ == nullptr)
        throw badInput(shown_ + ": cannot be opened (" + std::strerror(errno) + ")");
}

Input::~Input()
{
    if (!standardInput_)
        std::fclose(file_);
}

std::size_t Input::read(char* buffer, std::size_t size)
{
    const std::size_t got = std::fread(buffer, 1, size, file_);
    if (got < size && std::ferror(file_))
        throw badInput(shown_ + (standardInput_ ? ": standard input cannot be read" : ": cannot be read"));
    return got;
}

std::string readInput(const std::string& name, const std::string& what, std::size_t limit,
                      const std::string& limitReason)
{
    Input input(name, what);
    std::string content;
    char block[4096];
    while (content.size() <= limit) {
        // One byte past the limit at most, to know that the input goes on.
        const std::size_t got = input.read(block, std::min(sizeof block, limit + 1 - content.size()));
        if (got == 0)
            return content;
        content.append(block, got);
    }
    throw badInput(input.shown() + ": more than " + std::to_string(limit) + " bytes, " + limitReason);
}

void writeFileAtomically(const std::filesystem::path& path, const std::string& content, const std::string& what)
{
    try {
        common::writeFileAtomically(path, content);
    } catch (const std::exception& error) {
        throw badInput(what + " " + common::quoted(path.string()) + ": " + error.what());
    }
}

} // namespace darozo::tool
