/*
 * Turns the loss reports in a HostEnd into messages and an exit status. Each report travels as
 * encoded text, is decoded here as lost words or as a cut trace, and becomes one line. Traces
 * found cut must be added before the messages and the status are made, since both read the same
 * list and the same count of reports left out.
 */
#include "launcher/virtual_run.hpp"

#include <algorithm>

#include "base/input_limits.hpp"
#include "lost_words.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace {

std::string describe(const virt::LostWords& lost)
{
    const bool one = lost.words == 1;
    return std::to_string(lost.words) + (one ? " word" : " words") + " that process " +
           std::to_string(lost.process) + " (" + common::quoted(lost.program) + ") wrote to the virtual board " +
           (one ? "is" : "are") + " lost: the state file " + common::quoted(lost.statePath) +
           " could not be written (" + common::escaped(lost.reason) + ")";
}

// The reason names the file and the records lost.
std::string describe(const virt::LostTrace& lost, bool ownProcess)
{
    return (ownProcess ? std::string("the bus trace is not whole: ")
                       : "the bus trace of process " + std::to_string(lost.process) + " (" +
                             common::quoted(lost.program) + ") is not whole: ") +
           common::escaped(lost.reason);
}

} // namespace

std::vector<std::string> lossMessages(const HostEnd& end, const std::string& command)
{
    const std::string lead = command.empty() ? "" : command + ": ";
    std::vector<std::string> messages;
    for (const auto& report : end.lossReports) {
        // A report that neither decoder takes still gets a line, with its text quoted, so that no
        // loss goes untold.
        if (const auto lost = virt::decodeLostWords(report))
            messages.push_back(lead + describe(*lost));
        else if (const auto trace = virt::decodeLostTrace(report))
            messages.push_back(lead + describe(*trace, command != "run"));
        else
            messages.push_back(lead + "a process of the host reported a loss on the virtual board, in a form "
                               "darozo does not know: " + common::quoted(report));
    }
    if (end.lossReportsLeftOut != 0) {
        const bool one = end.lossReportsLeftOut == 1;
        messages.push_back(lead + std::to_string(end.lossReportsLeftOut) +
                           (one ? " more report of a loss is" : " more reports of losses are") + " left out");
    }
    return messages;
}

void addTracesCut(HostEnd& end, const std::vector<virt::LostTrace>& cut)
{
    for (const auto& lost : cut) {
        // Only a trace report of the same process counts as told. If that process reported lost
        // words alone, its cut trace is still added.
        const bool told = std::any_of(end.lossReports.begin(), end.lossReports.end(), [&](const std::string& report) {
            const auto trace = virt::decodeLostTrace(report);
            return trace && trace->process == lost.process;
        });
        if (told)
            continue;
        // Once the list is full only the count grows, and statusAfterHost still sees the loss by
        // it.
        if (end.lossReports.size() < limits::lossReports)
            end.lossReports.push_back(virt::encodeLostTrace(lost));
        else
            ++end.lossReportsLeftOut;
    }
}

int statusAfterHost(const HostEnd& end)
{
    const bool lost = !end.lossReports.empty() || end.lossReportsLeftOut != 0;
    // A host that failed keeps its own status, say 3, whatever was lost; only 0 gives way.
    return end.exitStatus == 0 && lost ? static_cast<int>(Exit::noAccess) : end.exitStatus;
}

} // namespace darozo::tool
