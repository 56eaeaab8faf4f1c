/*
 * Reads the port ranges of --ports into a first port and a count, and writes ranges back as text.
 */
#include "launcher/real_board_run.hpp"

#include "base/arguments.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

PortRange parsePortRange(const std::string& text)
{
    const auto dash = text.find('-');
    const std::string shown = "--ports " + common::quoted(text);
    // An empty side, as in "-3", hands on the whole text instead of nothing.
    const auto port = [&](const std::string& part) {
        return parseArgument("--ports", part.empty() ? text : part, 0, highestPort, "a port");
    };
    if (dash == std::string::npos)
        return {static_cast<std::uint16_t>(port(text)), 1};
    const std::uint32_t first = port(text.substr(0, dash));
    const std::uint32_t last = port(text.substr(dash + 1));
    if (last < first)
        throw badInput(shown + ": the range FIRST-LAST ends before it starts");
    // Both ends belong to the range: ports 10 to 12 give a count of 3.
    return {static_cast<std::uint16_t>(first), last - first + 1};
}

std::string formatPortGrant(const std::vector<PortRange>& ranges)
{
    std::string text;
    for (const auto& range : ranges) {
        if (!text.empty())
            text += ",";
        // With a count of 1 the last port equals the first, so a single port is written as a range
        // too.
        text += hex(range.first, 4) + "-" + hex(range.first + range.count - 1, 4);
    }
    return text;
}

} // namespace darozo::tool
