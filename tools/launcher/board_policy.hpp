#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/board_region.hpp"

namespace darozo::tool {

struct Caller;

// Which ports a caller who runs darozo with privileges not their own may
// have: what an administrator wrote in one file, owned by root and writable
// by no one else, one grant a line:
//
//   board WHO BASE          the board at BASE: its six ports from BASE
//   ports WHO FIRST-LAST    a range of ports, or one PORT
//
// WHO is a user name, or %NAME for every member of the group NAME, never a
// number (a WHO that reads as one is refused, not taken for an id). Numbers
// are decimal or 0x hex; '#' starts a comment.
struct PolicyGrant {
    std::string who; // a user name, or %group
    PortRange ports;
    std::size_t line = 0;
};

// Refuses (Exit::noAccess) a policy with a line it cannot read, naming the
// line: a policy that says something else than its administrator meant
// grants nothing.
std::vector<PolicyGrant> parseBoardPolicy(std::string_view text, const std::string& source);

// What a command asks for: its ports, and the board they belong to if any.
struct PortRequest {
    PortRange ports;
    std::optional<std::uint16_t> boardBase;
};

// The requests that the grants of `user` (a name, or empty for a caller
// with none) and of `groups` do not wholly allow; one that passes the last
// port is never allowed.
std::vector<PortRequest> requestsRefused(const std::vector<PolicyGrant>& grants, const std::string& user,
                                        const std::vector<std::string>& groups,
                                        const std::vector<PortRequest>& requests);

// The policy lines, each one parseBoardPolicy reads, that would give `user`
// what the refused requests ask for: none if all of it is allowed, and none
// for a caller with no name (a group's line is never offered in a user's
// stead) or for a request past the last port.
std::vector<std::string> linesToAllow(const std::vector<PolicyGrant>& grants, const std::string& user,
                                      const std::vector<std::string>& groups,
                                      const std::vector<PortRequest>& requests);

// For an untrusted caller, reads the policy file and refuses
// (Exit::noAccess) any request it does not allow; the message names the
// file and shows the lines that would allow it. Nothing for a trusted one.
void authorisePorts(const Caller& caller, const std::vector<PortRequest>& requests, const std::string& what);

} // namespace darozo::tool
