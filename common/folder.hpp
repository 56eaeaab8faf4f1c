#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace darozo::common {

// A file that is the user's own, such as the virtual board's state or a bus
// trace. On Linux it is kept only in a folder where no other user could
// replace it, reached through no symbolic link that another user could have
// made, and made readable by the user alone.
struct OwnFile {
    // What another user could replace, for the refusal: "the bus trace".
    std::string_view what;
    // Where the user names another place for it.
    std::string_view placedWith;

    // What a refusal of its place advises.
    std::string chooseAnother() const { return "choose another folder with " + std::string(placedWith); }
};

// A file refused for the place it lies in, not for what it holds or for an
// error of the system.
class RefusedPlace : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Makes `folder` and every missing folder above it, each for its owner alone
// (0700 on Linux): a folder made for an own file is never one that others
// could change, whatever the umask. Throws std::system_error whose text is
// the folder that could not be made.
void makeFolders(const std::filesystem::path& folder);

} // namespace darozo::common
