#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/board_policy.hpp"
#include "launcher/privileges.hpp"
#include "base/tool_error.hpp"

using namespace darozo::tool;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

std::optional<ToolError> refusalOf(const char* policy)
{
    try {
        parseBoardPolicy(policy, "boards.conf");
    } catch (const ToolError& error) {
        return error;
    }
    return std::nullopt;
}

struct Grant {
    std::string who;
    std::uint16_t first;
    std::uint32_t count;
    std::size_t line;
};

std::vector<Grant> grantsOf(const char* policy)
{
    std::vector<Grant> found;
    for (const auto& grant : parseBoardPolicy(policy, "boards.conf"))
        found.push_back({grant.who, grant.ports.first, grant.ports.count, grant.line});
    return found;
}

MATCHER_P4(IsGrant, who, first, count, line, "")
{
    return arg.who == who && arg.first == first && arg.count == count && arg.line == line;
}

TEST(BoardPolicy, ReadsBoardsRangesAndGroupsPastCommentsBlanksAndCarriageReturns)
{
    const auto grants = grantsOf("# the lab\n"
                                 "\n"
                                 "board alice 0x300   # the rack's board\n"
                                 "\tports   alice\t0x378-0x37A\r\n"
                                 "ports %lab 128\n"
                                 "board %lab 0x7FFF\n"
                                 "ports bob 0xFFFF-0xFFFF");
    EXPECT_THAT(grants, ElementsAre(IsGrant("alice", 0x300, 6u, 3u), IsGrant("alice", 0x378, 3u, 4u),
                                    IsGrant("%lab", 0x80, 1u, 5u), IsGrant("%lab", 0x7FFF, 6u, 6u),
                                    IsGrant("bob", 0xFFFF, 1u, 7u)));
}

TEST(BoardPolicy, AnEmptyPolicyGrantsNothing)
{
    EXPECT_TRUE(grantsOf("").empty());
    EXPECT_TRUE(grantsOf("# nobody yet\n\n").empty());
}

// As in a word file: what a Windows editor puts first is no part of line 1.
TEST(BoardPolicy, AByteOrderMarkAtTheVeryStartIsSkipped)
{
    EXPECT_THAT(grantsOf("\xEF\xBB\xBF" "board alice 0x300\r\n"), ElementsAre(IsGrant("alice", 0x300, 6u, 1u)));
}

struct BadPolicyCase {
    const char* text;
    const char* message;
};

class BadPolicies : public ::testing::TestWithParam<BadPolicyCase> {};

TEST_P(BadPolicies, AreRefusedWholeNamingTheLine)
{
    const auto refusal = refusalOf(GetParam().text);
    ASSERT_TRUE(refusal) << GetParam().text;
    EXPECT_EQ(refusal->code(), Exit::noAccess);
    EXPECT_EQ(std::string(refusal->what()), std::string("the board policy boards.conf is refused: ") +
                                                GetParam().message +
                                                "; it grants nothing until an administrator mends it");
}


INSTANTIATE_TEST_SUITE_P(
    Table, BadPolicies,
    ::testing::Values(
        BadPolicyCase{"board alice", "line 1: a grant is 'board WHO BASE' or 'ports WHO FIRST-LAST'"},
        BadPolicyCase{"board alice 0x300\nboard alice 0x300 0x378", "line 2: a grant is 'board WHO BASE' or 'ports WHO "
                                                                   "FIRST-LAST'"},
        BadPolicyCase{"allow alice 0x300", "line 1: a grant is 'board WHO BASE' or 'ports WHO FIRST-LAST'"},
        BadPolicyCase{"Board alice 0x300", "line 1: a grant is 'board WHO BASE' or 'ports WHO FIRST-LAST'"},
        BadPolicyCase{"board ali/ce 0x300", "line 1: WHO is a user name or %group"},
        BadPolicyCase{"board -alice 0x300", "line 1: WHO is a user name or %group"},
        BadPolicyCase{"board % 0x300", "line 1: WHO is a user name or %group"},
        BadPolicyCase{"board alice 0x100", "line 1: BASE is a board's base port, 0x0101 to 0x7FFF"},
        BadPolicyCase{"board alice 0x8000", "line 1: BASE is a board's base port, 0x0101 to 0x7FFF"},
        BadPolicyCase{"board alice 0x300-0x305", "line 1: BASE is a board's base port, 0x0101 to 0x7FFF"},
        BadPolicyCase{"ports alice 0x10000", "line 1: FIRST-LAST is a range of ports, 0 to 0xFFFF, or one port"},
        BadPolicyCase{"ports alice 0x37A-0x378", "line 1: FIRST-LAST is a range of ports, 0 to 0xFFFF, or one port"},
        BadPolicyCase{"ports alice 0x378-", "line 1: FIRST-LAST is a range of ports, 0 to 0xFFFF, or one port"},
        BadPolicyCase{"ports alice -0x378", "line 1: FIRST-LAST is a range of ports, 0 to 0xFFFF, or one port"},
        BadPolicyCase{"ports alice all", "line 1: FIRST-LAST is a range of ports, 0 to 0xFFFF, or one port"},
        BadPolicyCase{"ports 1000 0xE0", "line 1: WHO '1000' is a number; WHO is a user name or %group, never a user "
                                         "or group id"},
        BadPolicyCase{"board %100 0x300", "line 1: WHO '%100' is a number; WHO is a user name or %group, never a "
                                          "user or group id"},
        BadPolicyCase{"ports 0x3E8 0xE0", "line 1: WHO '0x3E8' is a number; WHO is a user name or %group, never a "
                                          "user or group id"},
        BadPolicyCase{"board alice 0x300\n\xEF\xBB\xBF" "board bob 0x300",
                      "line 2: a grant is 'board WHO BASE' or 'ports WHO FIRST-LAST'"}));

struct AllowCase {
    const char* name;
    const char* policy;
    const char* user;
    std::vector<std::string> groups;
    std::vector<PortRequest> requests;
    std::vector<std::string> missing;
};

class Allowing : public ::testing::TestWithParam<AllowCase> {};

TEST_P(Allowing, GivesExactlyWhatTheLinesNameAndShowsTheLinesThatWould)
{
    const auto& example = GetParam();
    const auto grants = parseBoardPolicy(example.policy, "boards.conf");
    EXPECT_THAT(linesToAllow(grants, example.user, example.groups, example.requests),
                ElementsAreArray(example.missing));
}

const PortRequest boardAt0x300{{0x300, 6}, 0x300};
const PortRequest transferAt0x300{{0x300, 4}, 0x300};
const PortRequest resetAt0x300{{0x304, 2}, 0x300};
const PortRequest port0x80{{0x80, 1}, std::nullopt};
const PortRequest printer{{0x378, 3}, std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Table, Allowing,
    ::testing::Values(
        AllowCase{"TheUsersBoard", "board alice 0x300", "alice", {}, {boardAt0x300, transferAt0x300, resetAt0x300}, {}},
        AllowCase{"AnotherUsersBoard", "board bob 0x300", "alice", {"alice"}, {transferAt0x300},
                  {"board alice 0x0300"}},
        AllowCase{"ABoardElsewhere", "board alice 0x308", "alice", {}, {boardAt0x300}, {"board alice 0x0300"}},
        AllowCase{"AGroupsBoard", "board %lab 0x300", "alice", {"alice", "lab"}, {boardAt0x300}, {}},
        AllowCase{"AGroupTheCallerIsNotIn", "board %lab 0x300", "alice", {"alice"}, {boardAt0x300},
                  {"board alice 0x0300"}},
        AllowCase{"AUserNamedLikeTheGroup", "board lab 0x300", "alice", {"lab"}, {boardAt0x300},
                  {"board alice 0x0300"}},
        AllowCase{"AGroupNamedLikeTheUser", "board %alice 0x300", "alice", {"staff"}, {boardAt0x300},
                  {"board alice 0x0300"}},
        AllowCase{"HalfTheBoardAsPorts", "ports alice 0x300-0x303", "alice", {}, {transferAt0x300, resetAt0x300},
                  {"board alice 0x0300"}},
        AllowCase{"ABoardFromTwoRanges", "ports alice 0x300-0x302\nports alice 0x303-0x305", "alice", {},
                  {boardAt0x300}, {}},
        AllowCase{"ExtraPortsBesideTheBoard", "board alice 0x300\nports alice 0x80", "alice", {},
                  {boardAt0x300, port0x80, printer}, {"ports alice 0x0378-0x037A"}},
        AllowCase{"APortInsideTheBoard", "board alice 0x17E", "alice", {}, {PortRequest{{0x180, 2}, std::nullopt}}, {}},
        AllowCase{"ARangeOnePortShort", "ports alice 0x378-0x379", "alice", {}, {printer},
                  {"ports alice 0x0378-0x037A"}},
        AllowCase{"EachLineOnce", "", "alice", {}, {transferAt0x300, resetAt0x300, port0x80, port0x80},
                  {"board alice 0x0300", "ports alice 0x0080"}},
        AllowCase{"ACallerWithNoNameOnlyByGroup", "board %lab 0x300\nboard alice 0x308", "", {"lab"}, {boardAt0x300}, {}},
        // A group's line would give the ports to every member of the group.
        AllowCase{"ACallerWithNoNameIsShownNoGroupLineInItsStead", "board alice 0x300", "", {"users"}, {boardAt0x300},
                  {}},
        AllowCase{"AWordAtTheLastPortIsShownNoLine", "ports alice 0xFFFF", "alice", {},
                  {PortRequest{{0xFFFF, 2}, std::nullopt}}, {}},
        AllowCase{"TheLastPortAlone", "", "alice", {}, {PortRequest{{0xFFFF, 1}, std::nullopt}},
                  {"ports alice 0xFFFF"}},
        AllowCase{"TheFirstPortAlone", "", "alice", {}, {PortRequest{{0, 1}, std::nullopt}}, {"ports alice 0x0000"}},
        AllowCase{"EveryPort", "ports alice 0x0000-0xFFFE", "alice", {}, {PortRequest{{0, 0x10000}, std::nullopt}},
                  {"ports alice 0x0000-0xFFFF"}},
        AllowCase{"TheHighestBoard", "", "alice", {}, {PortRequest{{0x7FFF, 6}, 0x7FFF}}, {"board alice 0x7FFF"}},
        AllowCase{"TheLowestBoard", "", "alice", {}, {PortRequest{{0x101, 6}, 0x101}}, {"board alice 0x0101"}}),
    [](const auto& example) { return std::string(example.param.name); });

struct RefusedRequestCase {
    const char* name;
    const char* policy;
    const char* user;
    std::vector<std::string> groups;
    PortRequest request;
    bool refused;
};

class RefusedRequests : public ::testing::TestWithParam<RefusedRequestCase> {};

TEST_P(RefusedRequests, AreThoseNoGrantOfTheCallersWhollyCovers)
{
    const auto& example = GetParam();
    const auto grants = parseBoardPolicy(example.policy, "boards.conf");
    EXPECT_EQ(requestsRefused(grants, example.user, example.groups, {example.request}).size(),
              example.refused ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedRequests,
    ::testing::Values(
        RefusedRequestCase{"ACallerWithNoNameAndNoGroupsGrant", "board alice 0x300", "", {"users"}, boardAt0x300, true},
        RefusedRequestCase{"ACallerWithNoNameByGroup", "board %users 0x300", "", {"users"}, boardAt0x300, false},
        RefusedRequestCase{"AWordAtTheLastPortGranted", "ports alice 0xFFFF", "alice", {},
                           PortRequest{{0xFFFF, 2}, std::nullopt}, true},
        RefusedRequestCase{"TheLastPortGranted", "ports alice 0xFFFF", "alice", {},
                           PortRequest{{0xFFFF, 1}, std::nullopt}, false},
        RefusedRequestCase{"EveryPortGranted", "ports alice 0-0xFFFF", "alice", {},
                           PortRequest{{0, 0x10000}, std::nullopt}, false}),
    [](const auto& example) { return std::string(example.param.name); });

// Each line a refusal offers, read back by the policy's own reader, gives
// the caller what was refused, and nothing to anyone else.
TEST(BoardPolicy, EveryOfferedLineIsReadBackAndAllowsWhatWasRefused)
{
    const std::vector<PortRequest> edges{{{0, 1}, std::nullopt},         {{0xFFFF, 1}, std::nullopt},
                                         {{0xFFFE, 2}, std::nullopt},    {{0, 0x10000}, std::nullopt},
                                         {{0x101, 6}, 0x101},            {{0x7FFF, 6}, 0x7FFF},
                                         {{0x7FFF + 4, 2}, std::nullopt}, {{0x8000, 4}, std::nullopt}};
    for (const auto& request : edges) {
        const auto lines = linesToAllow({}, "alice", {}, {request});
        ASSERT_EQ(lines.size(), 1u) << describe(request.ports);
        const auto grants = parseBoardPolicy(lines.front(), "boards.conf");
        EXPECT_TRUE(requestsRefused(grants, "alice", {}, {request}).empty()) << lines.front();
        EXPECT_EQ(requestsRefused(grants, "bob", {"alice"}, {request}).size(), 1u) << lines.front();
    }
}

TEST(BoardPolicy, IsNotReadForATrustedCaller)
{
    const Caller trusted;
    EXPECT_NO_THROW(authorisePorts(trusted, {boardAt0x300, port0x80}, "run"));
}

#if !defined(_WIN32)
TEST(AdministratorFile, ThatIsMissingIsNothing)
{
    EXPECT_EQ(readAdministratorFile("/nonexistent-darozo32/boards.conf", 100), std::nullopt);
}

struct RefusedFileCase {
    const char* path;
    const char* message;
};

class RefusedAdministratorFiles : public ::testing::TestWithParam<RefusedFileCase> {};

TEST_P(RefusedAdministratorFiles, SayWhy)
{
    try {
        readAdministratorFile(GetParam().path, 100);
        FAIL() << GetParam().path << " was read";
    } catch (const ToolError& error) {
        EXPECT_EQ(error.code(), Exit::noAccess);
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedAdministratorFiles,
    ::testing::Values(
        RefusedFileCase{"boards.conf", "boards.conf is refused: not an absolute path"},
        RefusedFileCase{"/tmp/boards.conf",
                        "/tmp/boards.conf is refused: its folder /tmp must be owned by root and writable by no one "
                        "else (owner 0, mode 1777)"},
        RefusedFileCase{"/proc/self/status", "/proc/self/status is refused: its folder /proc/self is a symbolic "
                                             "link or not a folder"},
        RefusedFileCase{"/dev/null", "/dev/null is refused: it is not a regular file"}));
#endif

} // namespace
