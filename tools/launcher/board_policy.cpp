/*
 * Decides whether a caller running with privileges not their own may use the ports a command asks
 * for. authorisePorts reads the policy text, parseBoardPolicy turns its lines into grants of port
 * ranges, and requestsRefused tests each request against the grants that apply to the caller.
 * linesToAllow turns what was refused into policy lines, which authorisePorts puts in the message
 * of the exception it throws. No state is kept between calls, so each check of an untrusted caller
 * reads the file anew.
 */
#include "launcher/board_policy.hpp"

#include <algorithm>
#include <bitset>

#include "base/arguments.hpp"
#include "launcher/privileges.hpp"
#include "base/text_lines.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace {

// Far more than any lab writes, and little enough to read whole.
constexpr std::size_t policyBytesLimit = 64 * 1024;
constexpr std::size_t portCount = 0x10000;

// One leading % is dropped before the checks, so a lone "%" is refused as empty and "%%lab" fails
// on its second %. A leading dash is refused after the % too. The explicit ASCII ranges keep the
// answer independent of the locale.
bool isName(std::string_view who)
{
    if (!who.empty() && who.front() == '%')
        who.remove_prefix(1);
    if (who.empty() || who.front() == '-')
        return false;
    return std::all_of(who.begin(), who.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '$';
    });
}

// A number is not read as a user or group id: the line would then say
// something else on a system where a name is made of digits, and a policy
// that says something else than its administrator meant grants nothing.
bool isNumber(std::string_view who)
{
    // "%100" is tested as "100", so a group given by number is caught as well.
    if (!who.empty() && who.front() == '%')
        who.remove_prefix(1);
    return parseNumber(who).has_value();
}

std::optional<std::uint16_t> port(std::string_view text)
{
    const auto value = parseNumber(text);
    // The bound comes before the narrowing: 0x10000 cast to 16 bits would become port 0.
    if (!value || *value >= portCount)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<PortRange> portRange(std::string_view text)
{
    // Without a dash, find gives npos, substr takes the whole text, and the one port serves as
    // both ends.
    const auto dash = text.find('-');
    const auto first = port(text.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : port(text.substr(dash + 1));
    if (!first || !last || *last < *first)
        return std::nullopt;
    // Both ends belong to the range: 0x300-0x305 gives a count of 6. The sum is done in 32 bits
    // because 0-0xffff holds 65536 ports, which 16 bits cannot express.
    return PortRange{*first, std::uint32_t{*last} - *first + 1};
}

// Needs a count of at least 1, since the last port is first + count - 1: 0x300 with a count of 6
// ends at 0x305.
std::string rangeText(const PortRange& range)
{
    if (range.count == 1)
        return hex(range.first, 4);
    return hex(range.first, 4) + "-" + hex(range.first + range.count - 1, 4);
}

std::string shownUser(const Caller& caller)
{
    return caller.name.empty() ? "user " + std::to_string(caller.uid) : caller.name;
}

} // namespace

std::vector<PolicyGrant> parseBoardPolicy(std::string_view text, const std::string& source)
{
    std::vector<PolicyGrant> grants;
    forEachLine(text, [&](std::size_t lineNumber, const std::vector<std::string_view>& words) {
        if (words.empty())
            return;
        // Only builds the exception; each check below throws it. It leaves the parser before the
        // grants are returned, so one bad line voids the good ones above it too.
        const auto refuse = [&](const std::string& why) {
            return noAccess("the board policy " + source + " is refused: line " + std::to_string(lineNumber) + ": " +
                            why + "; it grants nothing until an administrator mends it");
        };
        if (words.size() != 3 || (words[0] != "board" && words[0] != "ports"))
            throw refuse("a grant is 'board WHO BASE' or 'ports WHO FIRST-LAST'");
        if (!isName(words[1]))
            throw refuse("WHO is a user name or %group");
        // Digits pass isName, so "1000" gets this far and needs a check of its own.
        if (isNumber(words[1]))
            throw refuse("WHO " + common::quoted(words[1]) +
                         " is a number; WHO is a user name or %group, never a user or group id");
        PolicyGrant grant{std::string(words[1]), {}, lineNumber};
        if (words[0] == "board") {
            const auto base = common::parseBoardBase(words[2]);
            if (!base)
                throw refuse("BASE is a board's base port, " + hex(lowestBase, 4) + " to " + hex(highestBase, 4));
            grant.ports = boardPorts(*base, BoardUse::host);
        } else {
            const auto range = portRange(words[2]);
            if (!range)
                throw refuse("FIRST-LAST is a range of ports, " + rangeText(0, highestPort) + ", or one port");
            grant.ports = *range;
        }
        grants.push_back(std::move(grant));
    });
    return grants;
}

std::vector<PortRequest> requestsRefused(const std::vector<PolicyGrant>& grants, const std::string& user,
                                        const std::vector<std::string>& groups,
                                        const std::vector<PortRequest>& requests)
{
    // One bit a port joins all the grants that apply, so several may cover a request together:
    // 0x300-0x302 and 0x303-0x305 allow a request for all six ports.
    std::bitset<portCount> allowed;
    for (const auto& grant : grants) {
        // front() relies on WHO not being empty, which parseBoardPolicy ensures. Groups are
        // compared without the %, and a caller with no name can still be given ports through one.
        const bool applies = grant.who.front() == '%'
                                 ? std::find(groups.begin(), groups.end(), grant.who.substr(1)) != groups.end()
                                 : !user.empty() && grant.who == user;
        if (!applies)
            continue;
        for (std::uint32_t port = grant.ports.first; port < grant.ports.first + grant.ports.count; ++port)
            allowed.set(port);
    }
    std::vector<PortRequest> refused;
    for (const auto& request : requests) {
        // Past the last port no line can reach.
        bool covered = request.ports.first + request.ports.count <= portCount;
        // Testing covered first keeps test() from being called past the end of the bitset, where
        // it throws, and stops the loop at the first port not allowed.
        for (std::uint32_t port = request.ports.first; covered && port < request.ports.first + request.ports.count;
             ++port)
            covered = allowed.test(port);
        if (!covered)
            refused.push_back(request);
    }
    return refused;
}

std::vector<std::string> linesToAllow(const std::vector<PolicyGrant>& grants, const std::string& user,
                                      const std::vector<std::string>& groups,
                                      const std::vector<PortRequest>& requests)
{
    std::vector<std::string> lines;
    if (user.empty())
        return lines;
    for (const auto& request : requestsRefused(grants, user, groups, requests)) {
        if (request.ports.first + request.ports.count > portCount)
            continue;
        std::string line = request.boardBase ? "board " + user + " " + hex(*request.boardBase, 4)
                                             : "ports " + user + " " + rangeText(request.ports);
        // Two refused requests can come to the same line, which is then offered once.
        if (std::find(lines.begin(), lines.end(), line) == lines.end())
            lines.push_back(std::move(line));
    }
    return lines;
}

void authorisePorts(const Caller& caller, const std::vector<PortRequest>& requests, const std::string& what)
{
    if (!caller.untrusted)
        return;
    const std::string path = DAROZO_BOARD_POLICY;
    std::optional<std::string> text;
    try {
        text = readAdministratorFile(path, policyBytesLimit);
    } catch (const ToolError& refusal) {
        throw noAccess("the board policy " + std::string(refusal.what()));
    }
    // A missing file counts as a policy without grants; text stays empty so that the message can
    // tell the two apart.
    const auto grants = text ? parseBoardPolicy(*text, path) : std::vector<PolicyGrant>{};
    const auto refusedRequests = requestsRefused(grants, caller.name, caller.groups, requests);
    if (refusedRequests.empty())
        return;
    std::string refused;
    std::uint32_t portsRefused = 0;
    for (const auto& request : refusedRequests) {
        refused += (refused.empty() ? "" : ", ") + describe(request.ports);
        portsRefused += request.ports.count;
    }
    const auto missing = linesToAllow(grants, caller.name, caller.groups, requests);
    std::string lines;
    for (const auto& line : missing)
        lines += (lines.empty() ? "" : "; ") + line;
    const std::string them = portsRefused == 1 ? "it" : "them";
    const std::string why = text ? "the board policy " + path + " does not give " + them + " to " + shownUser(caller)
                                 : "there is no board policy " + path;
    // A line names a user by name; a group's line would give the ports to
    // every member of the group, so none is offered in a user's stead.
    const std::string advice =
        caller.name.empty()
            ? "; user " + std::to_string(caller.uid) +
                  " has no name in the user database, and the board policy gives ports to users by name alone"
        : missing.empty() ? ""
                          : "; an administrator can give " + them + " to you there with " +
                                (missing.size() == 1 ? "the line: " : "the lines: ") + lines;
    throw noAccess((what.empty() ? "" : what + ": ") + refused + (portsRefused == 1 ? " is" : " are") +
                   " not yours: darozo runs with privileges that are not yours, and " + why + advice);
}

} // namespace darozo::tool
