#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A datagram socket pair: each report one datagram, never read in part.
OwnLossChannel::OwnLossChannel()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    receiving_ = ends[0];
    sending_ = ends[1];
    ::shutdown(sending_, SHUT_RD);
    // The process's last write-out may not wait for a reader that is the
    // process itself.
    ::fcntl(sending_, F_SETFL, ::fcntl(sending_, F_GETFL) | O_NONBLOCK);
    struct stat status {};
    if (::fstat(sending_, &status) == 0)
        ::setenv(lossReportVariable,
                 formatLossChannel({sending_, static_cast<std::uint64_t>(status.st_ino)}).c_str(), 1);
}

OwnLossChannel::~OwnLossChannel()
{
    for (const int end : {receiving_, sending_}) {
        if (end >= 0)
            ::close(end);
    }
}

std::vector<std::string> OwnLossChannel::take(std::size_t most, std::size_t& leftOut) const
{
    std::vector<std::string> reports;
    if (receiving_ < 0)
        return reports;
    std::string report(longestLossReport + 1, '\0');
    for (;;) {
        const ssize_t length = ::recv(receiving_, report.data(), report.size(), MSG_DONTWAIT);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0)
            return reports;
        if (reports.size() < most)
            reports.emplace_back(report.data(), static_cast<std::size_t>(length));
        else
            ++leftOut;
    }
}

} // namespace darozo::virt
