#include "launcher/virtual_run.hpp"

#include "lost_words.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace {

std::string describe(const virt::LostWords& lost, const std::string& command)
{
    const bool one = lost.words == 1;
    return command + ": " + std::to_string(lost.words) + (one ? " word" : " words") + " that process " +
           std::to_string(lost.process) + " (" + common::quoted(lost.program) + ") wrote to the virtual board " +
           (one ? "is" : "are") + " lost: the state file " + common::quoted(lost.statePath) +
           " could not be written (" + common::escaped(lost.reason) + ")";
}

} // namespace

std::vector<std::string> lossMessages(const HostEnd& end, const std::string& command)
{
    std::vector<std::string> messages;
    for (const auto& report : end.lossReports) {
        if (const auto lost = virt::decodeLostWords(report))
            messages.push_back(describe(*lost, command));
        else
            messages.push_back(command + ": a process of the host reported words lost on the virtual board, in a form "
                               "darozo does not know: " + common::quoted(report));
    }
    if (end.lossReportsLeftOut != 0) {
        const bool one = end.lossReportsLeftOut == 1;
        messages.push_back(command + ": " + std::to_string(end.lossReportsLeftOut) +
                           (one ? " more report of lost words is" : " more reports of lost words are") +
                           " left out");
    }
    return messages;
}

int statusAfterHost(const HostEnd& end)
{
    const bool lost = !end.lossReports.empty() || end.lossReportsLeftOut != 0;
    return end.exitStatus == 0 && lost ? static_cast<int>(Exit::noAccess) : end.exitStatus;
}

} // namespace darozo::tool
