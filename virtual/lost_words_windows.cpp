#include "lost_words.hpp"

#include <windows.h>

namespace darozo::virt {

// No tool outlives a host here to hear of it: only the tool that loaded the
// library into its own process, from that process's environment.
void sendLossReport(const std::string& report) noexcept
{
    try {
        char channel[32];
        const DWORD length = GetEnvironmentVariableA(lossReportVariable, channel, sizeof channel);
        if (length == 0 || length >= sizeof channel || std::string_view(channel, length) != ownProcessChannel)
            return;
        std::string held(mostHeldReports * (2 * longestLossReport + 1) + 1, '\0');
        const DWORD got = GetEnvironmentVariableA(ownLossesVariable, held.data(), static_cast<DWORD>(held.size()));
        held.resize(got < held.size() ? got : 0);
        SetEnvironmentVariableA(ownLossesVariable, holdReport(held, report).c_str());
    } catch (...) {
    }
}

OwnLossChannel::OwnLossChannel()
{
    SetEnvironmentVariableA(lossReportVariable, ownProcessChannel);
}

OwnLossChannel::~OwnLossChannel() = default;

// The library's last reports come as it is unloaded: take them after that.
std::vector<std::string> OwnLossChannel::take(std::size_t most, std::size_t& leftOut) const
{
    std::string held(mostHeldReports * (2 * longestLossReport + 1) + 1, '\0');
    const DWORD got = GetEnvironmentVariableA(ownLossesVariable, held.data(), static_cast<DWORD>(held.size()));
    held.resize(got < held.size() ? got : 0);
    SetEnvironmentVariableA(ownLossesVariable, nullptr);
    auto reports = heldReports(held);
    if (reports.size() > most) {
        leftOut += reports.size() - most;
        reports.resize(most);
    }
    return reports;
}

} // namespace darozo::virt
