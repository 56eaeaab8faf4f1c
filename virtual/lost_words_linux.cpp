#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>

#include "lost_words.hpp"

namespace darozo::virt {

// The socket the tool made, checked by its identity: a program of the host
// may have closed the descriptor and opened a file of its own under that
// number since. The tool bounds how long a send may wait for room.
void sendLossReport(const std::string& report) noexcept
{
    const char* named = std::getenv(lossReportVariable);
    const auto channel = named == nullptr ? std::nullopt : parseLossChannel(named);
    struct stat status {};
    if (!channel || ::fstat(channel->descriptor, &status) != 0 || !S_ISSOCK(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_ino) != channel->identity)
        return;
    while (::send(channel->descriptor, report.data(), report.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

} // namespace darozo::virt
