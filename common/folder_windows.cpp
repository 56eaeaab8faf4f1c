#include "folder.hpp"

namespace darozo::common {

// Windows gives a new folder the access of the one above it.
void makeFolders(const std::filesystem::path& folder)
{
    if (!folder.empty())
        std::filesystem::create_directories(folder);
}

} // namespace darozo::common
