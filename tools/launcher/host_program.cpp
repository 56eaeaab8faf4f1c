#include "launcher/host_program.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "user_text.hpp"

namespace darozo::tool {

namespace {

bool onlyFolders(const std::vector<std::filesystem::path>& tried)
{
    bool folder = false;
    for (const auto& path : tried) {
        std::error_code error;
        const auto status = std::filesystem::status(path, error);
        if (!std::filesystem::exists(status))
            continue;
        if (!std::filesystem::is_directory(status))
            return false;
        folder = true;
    }
    return folder;
}

bool runnable(const std::filesystem::path& path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    using std::filesystem::perms;
    return std::filesystem::is_regular_file(status) &&
           (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

} // namespace

std::vector<std::filesystem::path> execCandidates(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return {program};
    const char* search = std::getenv("PATH");
    const std::string_view folders = search != nullptr ? search : "/bin:/usr/bin";
    std::vector<std::filesystem::path> tried;
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string_view folder = folders.substr(start, end - start);
        tried.push_back(std::filesystem::path(folder.empty() ? "." : folder) / program);
        start = end + 1;
    }
    return tried;
}

std::optional<std::filesystem::path> findProgram(const std::string& program)
{
    for (const auto& path : execCandidates(program)) {
        if (runnable(path))
            return path;
    }
    return std::nullopt;
}

ToolError programNotStarted(const std::string& program, int error)
{
    const std::string shown = "PROGRAM " + common::quoted(program);
    if (error == EACCES && onlyFolders(execCandidates(program)))
        return badInput(shown + ": is a folder, not a program");
    return badInput(shown + ": cannot run it (" + std::strerror(error) + ")");
}

} // namespace darozo::tool
