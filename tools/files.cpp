#include "files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "atomic_file.hpp"
#include "host_platform.hpp"
#include "tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

std::string readInput(const std::string& name, const std::string& what)
{
    const std::string shown = what + " " + common::quoted(name);
    std::string content;
    if (name == "-") {
        useBinaryMode(stdin);
        char block[4096];
        std::size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, stdin)) > 0)
            content.append(block, got);
        if (std::ferror(stdin))
            throw badInput(shown + ": standard input cannot be read");
        return content;
    }
    std::error_code error;
    if (std::filesystem::is_directory(name, error))
        throw badInput(shown + ": is a directory");
    std::ifstream in(name, std::ios::binary);
    if (!in)
        throw badInput(shown + ": cannot be opened (" + std::strerror(errno) + ")");
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
        throw badInput(shown + ": cannot be read");
    return content;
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
