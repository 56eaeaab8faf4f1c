#pragma once

// A folder's contents written as lines, to set up a test's folder and to
// compare with it afterwards (Linux: modes and symbolic links):
//   "name/"           a folder (0755, whatever the umask); "name/ 1777" one with that mode
//   "name = text"     a regular file holding the text
//   "name -> target"  a symbolic link; a target that starts "@/" starts at the root
//   "name |"          a FIFO
//   "name owned by N" (setting up only, as root) the entry made by an earlier line now belongs to uid N
// Names are relative to the root, '/' between folders.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

inline void plantTree(const std::filesystem::path& root, const std::vector<std::string>& lines)
{
    for (const auto& line : lines) {
        if (const auto arrow = line.find(" -> "); arrow != std::string::npos) {
            std::string target = line.substr(arrow + 4);
            if (target.rfind("@/", 0) == 0)
                target = (root / target.substr(2)).string();
            std::filesystem::create_symlink(target, root / line.substr(0, arrow));
        } else if (const auto owned = line.find(" owned by "); owned != std::string::npos) {
            const auto uid = static_cast<uid_t>(std::stoul(line.substr(owned + 10)));
            if (::lchown((root / line.substr(0, owned)).c_str(), uid, static_cast<gid_t>(-1)) != 0)
                throw std::runtime_error("cannot give " + line.substr(0, owned) + " to another user");
        } else if (line.size() > 2 && line.compare(line.size() - 2, 2, " |") == 0) {
            if (::mkfifo((root / line.substr(0, line.size() - 2)).c_str(), 0600) != 0)
                throw std::runtime_error("cannot make the FIFO " + line);
        } else if (const auto equals = line.find(" = "); equals != std::string::npos) {
            std::ofstream(root / line.substr(0, equals), std::ios::binary) << line.substr(equals + 3);
        } else if (const auto modeAt = line.find("/ "); modeAt != std::string::npos) {
            const auto folder = root / line.substr(0, modeAt);
            std::filesystem::create_directory(folder);
            ::chmod(folder.c_str(), static_cast<mode_t>(std::stoul(line.substr(modeAt + 2), nullptr, 8)));
        } else if (!line.empty() && line.back() == '/') {
            plantTree(root, {line + " 755"});
        } else {
            throw std::invalid_argument("not a line of a file tree: " + line);
        }
    }
}

// Every entry under `root`, sorted, in the lines above (folders without
// their modes; links into the root with "@/").
inline std::vector<std::string> treeOf(const std::filesystem::path& root)
{
    std::vector<std::string> lines;
    const std::string rootText = root.string() + "/";
    for (auto entry = std::filesystem::recursive_directory_iterator(root);
         entry != std::filesystem::recursive_directory_iterator(); ++entry) {
        const std::string name = entry->path().lexically_relative(root).generic_string();
        if (entry->is_symlink()) {
            std::string target = std::filesystem::read_symlink(entry->path()).string();
            if (target.rfind(rootText, 0) == 0)
                target = "@/" + target.substr(rootText.size());
            lines.push_back(name + " -> " + target);
        } else if (entry->is_directory()) {
            lines.push_back(name + "/");
        } else if (entry->is_fifo()) {
            lines.push_back(name + " |");
        } else {
            std::ifstream in(entry->path(), std::ios::binary);
            lines.push_back(name + " = " + std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// "@/" in a text, such as an expected message, is the root.
inline std::string rooted(std::string text, const std::filesystem::path& root)
{
    const std::string folder = root.string() + "/";
    for (auto at = text.find("@/"); at != std::string::npos; at = text.find("@/", at + folder.size()))
        text.replace(at, 2, folder);
    return text;
}
