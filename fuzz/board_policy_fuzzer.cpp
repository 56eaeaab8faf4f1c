// The board policy's reader and what it grants (tools/launcher/board_policy.cpp).
// The input is the policy file. A model here reads its lines apart from the
// product (std::istringstream for the fields, std::from_chars for the
// numbers): the reader accepts exactly the policies the model accepts, with
// the same grants, and refuses the others at the model's first bad line.
// For callers named in the policy and for strangers, requestsRefused refuses
// exactly the requests for a port that no line of theirs names (and a word
// at the last port, which passes the end), linesToAllow offers a line for
// each but the ones past the end and none to a caller with no name, and
// every line it offers parses back and, added to the policy, allows them.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/board_policy.hpp"
#include "fuzz_checks.hpp"
#include "number_model.hpp"
#include "base/tool_error.hpp"

namespace {

using darozo::tool::PolicyGrant;
using darozo::tool::PortRange;
using darozo::tool::PortRequest;

constexpr const char* name = "board policy fuzzer";
constexpr std::uint32_t portCount = 0x10000;

struct ModelGrant {
    std::string who;
    std::uint32_t first;
    std::uint32_t last;
    std::size_t line;
};

struct ModelPolicy {
    std::vector<ModelGrant> grants;
    std::size_t badLine = 0; // 0: every line is a grant, a comment or blank
};

bool nameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '$';
}

// A name, never a number that could pass for a user or group id.
bool validWho(std::string_view who)
{
    if (!who.empty() && who[0] == '%')
        who.remove_prefix(1);
    return !who.empty() && who[0] != '-' && std::all_of(who.begin(), who.end(), nameCharacter) &&
           !fuzz::modelNumber(who);
}

std::optional<std::uint32_t> modelPort(std::string_view text)
{
    const auto value = fuzz::modelNumber(text);
    if (!value || *value >= portCount)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// The policy's own words: "board WHO BASE", six ports from a base 0x0101 to
// 0x7FFF; "ports WHO FIRST-LAST" or "ports WHO PORT".
std::optional<ModelGrant> modelLine(const std::vector<std::string>& fields, std::size_t line)
{
    if (fields.size() != 3 || !validWho(fields[1]))
        return std::nullopt;
    if (fields[0] == "board") {
        const auto base = fuzz::modelNumber(fields[2]);
        if (!base || *base < 0x0101 || *base > 0x7FFF)
            return std::nullopt;
        return ModelGrant{fields[1], static_cast<std::uint32_t>(*base), static_cast<std::uint32_t>(*base) + 5, line};
    }
    if (fields[0] != "ports")
        return std::nullopt;
    const std::string& range = fields[2];
    const auto dash = range.find('-');
    const auto first = modelPort(std::string_view(range).substr(0, dash));
    const auto last = dash == std::string::npos ? first : modelPort(std::string_view(range).substr(dash + 1));
    if (!first || !last || *last < *first)
        return std::nullopt;
    return ModelGrant{fields[1], *first, *last, line};
}

ModelPolicy modelPolicy(std::string_view text)
{
    ModelPolicy policy;
    // A byte-order mark, as Windows editors save one, only at the very start.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    for (std::size_t line = 1; !text.empty(); ++line) {
        const std::size_t end = text.find('\n');
        std::string content(text.substr(0, std::min(end, text.find('#'))));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        std::istringstream words(content);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        if (fields.empty())
            continue;
        const auto grant = modelLine(fields, line);
        if (!grant) {
            policy.badLine = line;
            return policy;
        }
        policy.grants.push_back(*grant);
    }
    return policy;
}

// How many ports below each port the caller holds: a request is allowed
// when it holds all of its own.
std::vector<std::uint32_t> heldBelow(const ModelPolicy& policy, const std::string& user,
                                     const std::vector<std::string>& groups)
{
    std::vector<std::uint8_t> held(portCount, 0);
    for (const auto& grant : policy.grants) {
        const bool mine = grant.who[0] == '%'
                              ? std::find(groups.begin(), groups.end(), grant.who.substr(1)) != groups.end()
                              : !user.empty() && grant.who == user;
        if (mine)
            std::fill(held.begin() + grant.first, held.begin() + grant.last + 1, std::uint8_t{1});
    }
    std::vector<std::uint32_t> below(portCount + 1, 0);
    for (std::uint32_t port = 0; port < portCount; ++port)
        below[port + 1] = below[port] + held[port];
    return below;
}

std::string fourDigits(unsigned port)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", port);
    return text;
}

std::string suggestion(const PortRequest& request, const std::string& who)
{
    const unsigned first = request.ports.first;
    const unsigned last = first + request.ports.count - 1;
    if (request.boardBase)
        return "board " + who + " " + fourDigits(*request.boardBase);
    if (request.ports.count == 1)
        return "ports " + who + " " + fourDigits(first);
    return "ports " + who + " " + fourDigits(first) + "-" + fourDigits(last);
}

std::vector<PortRequest> requestsFor(const ModelPolicy& policy)
{
    // A word at the last port passes the I/O space's end: never allowed,
    // and no line is offered for it.
    std::vector<PortRequest> requests{{{0x0300, 6}, 0x0300},       {{0x0300, 2}, std::nullopt},
                                      {{0, portCount}, std::nullopt}, {{0x0080, 1}, std::nullopt},
                                      {{0x7FFF, 6}, 0x7FFF},       {{0xFFFF, 2}, std::nullopt}};
    for (const auto& grant : policy.grants) {
        if (requests.size() >= 40)
            break;
        const std::uint32_t count = grant.last - grant.first + 1;
        const auto first = static_cast<std::uint16_t>(grant.first);
        requests.push_back({{first, count}, std::nullopt});
        requests.push_back({{first, 1}, std::nullopt});
        if (grant.first > 0)
            requests.push_back({{static_cast<std::uint16_t>(grant.first - 1), count + 1}, std::nullopt});
        if (grant.last + 1 < portCount)
            requests.push_back({{first, count + 1}, std::nullopt});
        if (grant.first >= 0x0101 && grant.first <= 0x7FFF)
            requests.push_back({{first, 6}, first});
    }
    return requests;
}

std::size_t pastTheEnd(const std::vector<PortRequest>& requests)
{
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const PortRequest& request) {
        return request.ports.first + request.ports.count > portCount;
    }));
}

void checkCaller(std::string_view text, const ModelPolicy& policy, const std::vector<PolicyGrant>& grants,
                 const std::string& user, const std::vector<std::string>& groups)
{
    const auto requests = requestsFor(policy);
    const auto below = heldBelow(policy, user, groups);
    // A caller with no name is offered no line: a group's would give the
    // ports to every member.
    std::vector<std::string> expected;
    std::size_t refused = 0;
    for (const auto& request : requests) {
        const std::uint32_t end = request.ports.first + request.ports.count;
        if (end <= portCount && below[end] - below[request.ports.first] == request.ports.count)
            continue;
        ++refused;
        if (user.empty() || end > portCount)
            continue;
        const std::string line = suggestion(request, user);
        if (std::find(expected.begin(), expected.end(), line) == expected.end())
            expected.push_back(line);
    }
    if (darozo::tool::requestsRefused(grants, user, groups, requests).size() != refused)
        fuzz::fail(name, "requestsRefused refuses other requests than the caller's lines leave out");
    const auto lines = darozo::tool::linesToAllow(grants, user, groups, requests);
    if (lines != expected)
        fuzz::fail(name, "linesToAllow allows other ports than the caller's lines name");
    if (lines.empty())
        return;

    std::string mended(text);
    mended += "\n";
    for (const auto& line : lines)
        mended += line + "\n";
    std::vector<PolicyGrant> more;
    try {
        more = darozo::tool::parseBoardPolicy(mended, "the mended policy");
    } catch (const darozo::tool::ToolError&) {
        fuzz::fail(name, "a suggested line is refused");
    }
    if (!darozo::tool::linesToAllow(more, user, groups, requests).empty() ||
        darozo::tool::requestsRefused(more, user, groups, requests).size() != pastTheEnd(requests))
        fuzz::fail(name, "the suggested lines do not allow what they were suggested for");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ModelPolicy policy = modelPolicy(text);

    std::vector<PolicyGrant> grants;
    try {
        grants = darozo::tool::parseBoardPolicy(text, "/etc/darozo32/boards.conf");
    } catch (const darozo::tool::ToolError& refusal) {
        if (refusal.code() != darozo::tool::Exit::noAccess)
            fuzz::fail(name, "a refused policy is not a refusal of access");
        fuzz::checkMessage(name, refusal.what());
        const std::string at = ": line " + std::to_string(policy.badLine) + ": ";
        if (policy.badLine == 0 || std::string_view(refusal.what()).find(at) == std::string_view::npos)
            fuzz::fail(name, "the reader refuses a policy the model accepts, or names another line");
        return 0;
    }
    if (policy.badLine != 0)
        fuzz::fail(name, "the reader accepts a policy with a line the model cannot read");
    if (grants.size() != policy.grants.size())
        fuzz::fail(name, "the reader finds another number of grants than the model");
    for (std::size_t at = 0; at < grants.size(); ++at) {
        const auto& model = policy.grants[at];
        const PortRange ports{static_cast<std::uint16_t>(model.first), model.last - model.first + 1};
        if (grants[at].who != model.who || !(grants[at].ports == ports) || grants[at].line != model.line)
            fuzz::fail(name, "a grant differs from the model's reading of its line");
    }

    std::vector<std::string> users, groups, someGroups;
    for (const auto& grant : policy.grants) {
        auto& names = grant.who[0] == '%' ? groups : users;
        const std::string named = grant.who[0] == '%' ? grant.who.substr(1) : grant.who;
        if (std::find(names.begin(), names.end(), named) == names.end() && names.size() < 4)
            names.push_back(named);
    }
    for (std::size_t at = 0; at < groups.size(); at += 2)
        someGroups.push_back(groups[at]);
    for (const auto& user : users)
        checkCaller(text, policy, grants, user, groups);
    checkCaller(text, policy, grants, "", groups);
    checkCaller(text, policy, grants, "", someGroups);
    checkCaller(text, policy, grants, users.empty() ? "root" : users[0], {});
    // Named nowhere, in no group: nothing at all.
    checkCaller(text, policy, grants, "stranger-" + std::to_string(size), {"nogroup-" + std::to_string(size)});
    return 0;
}
