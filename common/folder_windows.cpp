#include "folder.hpp"

#include <system_error>

namespace darozo::common {

// Windows gives a new folder the access of the one above it.
void makeFolders(const std::filesystem::path& folder)
{
    if (folder.empty())
        return;
    try {
        std::filesystem::create_directories(folder);
    } catch (const std::filesystem::filesystem_error& error) {
        throw std::system_error(error.code(), folder.string());
    }
}

} // namespace darozo::common
