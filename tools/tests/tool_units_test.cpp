#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "board_model.hpp"
#include "cli/board_operations.hpp"
#include "base/board_region.hpp"
#include "fault_trap.hpp"
#include "base/files.hpp"
#include "launcher/host_program.hpp"
#include "launcher/host_support.hpp"
#include "base/arguments.hpp"
#include "launcher/port_grant.hpp"
#include "launcher/real_board_run.hpp"
#include "base/system.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"
#include "board_state_file.hpp"
#include "cli/library.hpp"
#include "lost_words.hpp"
#include "launcher/virtual_run.hpp"
#include "cli/virtual_session.hpp"
#include "launcher/wine_route.hpp"
#include "cli/word_file.hpp"

using namespace darozo::tool;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Runs `action` and returns the refusal it threw, if any.
template <typename Action>
std::optional<ToolError> refusal(Action&& action)
{
    try {
        action();
    } catch (const ToolError& error) {
        return error;
    }
    return std::nullopt;
}

struct FailureCase {
    const char* what;
    std::function<void()> fail;
    int status;
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const FailureCase& failure)
{
    return out << failure.what;
}

class Failures : public ::testing::TestWithParam<FailureCase> {};

// A refusal keeps its status; what the tool did not foresee is not the
// user's input (2), and not taken for a missing right either.
TEST_P(Failures, EndTheToolWithTheirStatusAndOneLine)
{
    std::exception_ptr thrown;
    try {
        GetParam().fail();
    } catch (...) {
        thrown = std::current_exception();
    }
    ASSERT_TRUE(thrown);
    const Failure failure = failureOf(thrown);
    EXPECT_EQ(static_cast<int>(failure.status), GetParam().status);
    EXPECT_EQ(failure.message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        FailureCase{"bad input", [] { throw badInput("--base '0x100': out of range"); }, 2,
                    "darozo: --base '0x100': out of range"},
        FailureCase{"no access", [] { throw noAccess("no permission for port 0x0080"); }, 3,
                    "darozo: no permission for port 0x0080"},
        FailureCase{"a verify mismatch", [] { throw ToolError(Exit::verifyMismatch, "differs"); }, 1,
                    "darozo: differs"},
        FailureCase{"a library's runtime error", [] { throw std::runtime_error("something broke"); }, 3,
                    "darozo: unexpected error: something broke"},
        FailureCase{"no temporary folder",
                    [] {
                        throw std::filesystem::filesystem_error(
                            "temp_directory_path", std::make_error_code(std::errc::no_such_file_or_directory));
                    },
                    3, "darozo: unexpected error: filesystem error: temp_directory_path: No such file or directory"},
        FailureCase{"no memory", [] { throw std::bad_alloc(); }, 3, "darozo: unexpected error: std::bad_alloc"},
        FailureCase{"not even an exception", [] { throw 42; }, 3, "darozo: unexpected error"}));

struct NumberCase {
    const char* text;
    std::optional<std::uint64_t> value;
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, AreDecimalOrZeroXHexAndNothingElse)
{
    EXPECT_EQ(parseNumber(GetParam().text), GetParam().value) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Numbers,
    ::testing::Values(NumberCase{"0", 0}, NumberCase{"42", 42}, NumberCase{"0x2A", 42}, NumberCase{"0X2a", 42},
                      // A leading zero is not octal.
                      NumberCase{"010", 10}, NumberCase{"0x0010", 16}, NumberCase{"4294967295", 0xFFFFFFFFu},
                      NumberCase{"0xFFFFFFFF", 0xFFFFFFFFu}, NumberCase{"4294967296", beyondAnyLimit},
                      NumberCase{"0x123456789ABCDEF0123", beyondAnyLimit}, NumberCase{"", std::nullopt},
                      NumberCase{"0x", std::nullopt}, NumberCase{"-1", std::nullopt}, NumberCase{"+1", std::nullopt},
                      NumberCase{" 1", std::nullopt}, NumberCase{"1 ", std::nullopt}, NumberCase{"0x1g", std::nullopt},
                      NumberCase{"12a", std::nullopt}, NumberCase{"0b1", std::nullopt},
                      NumberCase{"1.0", std::nullopt}));

struct HexCase {
    std::uint64_t value;
    int digits;
    const char* text;
};

std::ostream& operator<<(std::ostream& out, const HexCase& number)
{
    return out << number.text;
}

class HexNumbers : public ::testing::TestWithParam<HexCase> {};

// The one formatter, in both its forms: the string the tool prints and the
// characters the bus trace's recorder writes into its buffer.
TEST_P(HexNumbers, AreZeroXAndUpperCaseDigitsPaddedToTheWidthAndNeverCut)
{
    const auto& [value, digits, text] = GetParam();
    EXPECT_EQ(hex(value, digits), text);
    char buffer[18];
    EXPECT_EQ(std::string(buffer, darozo::common::putHex(buffer, value, digits)), text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HexNumbers,
    ::testing::Values(HexCase{0, 1, "0x0"}, HexCase{0, 4, "0x0000"}, HexCase{0x2A, 2, "0x2A"},
                      HexCase{0xabc, 2, "0xABC"}, HexCase{0x378, 4, "0x0378"}, HexCase{0xFFFF, 4, "0xFFFF"},
                      HexCase{0x12345678, 4, "0x12345678"}, HexCase{0x100000000, 2, "0x100000000"},
                      HexCase{0x123456789ABCDEF0, 1, "0x123456789ABCDEF0"},
                      HexCase{0xFFFFFFFFFFFFFFFF, 16, "0xFFFFFFFFFFFFFFFF"}));

struct QuoteCase {
    const char* what;
    std::string text;
    std::string quoted;
};

std::ostream& operator<<(std::ostream& out, const QuoteCase& quote)
{
    return out << quote.what;
}

class Quoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quoting, ShowsNoControlByteAndCutsLongText)
{
    EXPECT_EQ(darozo::common::quoted(GetParam().text), GetParam().quoted);
}

std::string times(std::size_t count, const std::string& piece)
{
    std::string text;
    for (std::size_t at = 0; at < count; ++at)
        text += piece;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Quoting,
    ::testing::Values(
        QuoteCase{"plain text", "0x300", "'0x300'"}, QuoteCase{"nothing", "", "''"},
        QuoteCase{"an escape sequence", "\x1b[2J\x1b]0;owned\x07", R"('\x1b[2J\x1b]0;owned\x07')"},
        QuoteCase{"tab, line feed, return and a zero byte", std::string("a\tb\nc\rd\0e", 9),
                  R"('a\x09b\x0ac\x0dd\x00e')"},
        QuoteCase{"DEL", "x\x7fy", R"('x\x7fy')"},
        QuoteCase{"a C1 control in UTF-8", "\xc2\x9b" "31m", R"('\xc2\x9b31m')"},
        QuoteCase{"UTF-8 letters and a four-byte character", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
                  "'\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80'"},
        QuoteCase{"a Latin-1 byte", "caf\xe9", R"('caf\xe9')"},
        QuoteCase{"a lone 8-bit CSI", "\x9b" "2J", R"('\x9b2J')"},
        QuoteCase{"an overlong slash", "\xc0\xaf", R"('\xc0\xaf')"},
        QuoteCase{"a surrogate", "\xed\xa0\x80", R"('\xed\xa0\x80')"},
        QuoteCase{"past U+10FFFF", "\xf4\x90\x80\x80", R"('\xf4\x90\x80\x80')"},
        QuoteCase{"a character cut short at the end", "ab\xe2\x82", R"('ab\xe2\x82')"},
        // Invisible, but they turn the text around them: a name could read
        // as another.
        QuoteCase{"a right-to-left override", "evil\xe2\x80\xaetxt.exe", R"('evil\xe2\x80\xaetxt.exe')"},
        QuoteCase{"every embedding and override", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
                  R"('\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae')"},
        QuoteCase{"every isolate", "a\xe2\x81\xa6" "b\xe2\x81\xa7" "c\xe2\x81\xa8" "d\xe2\x81\xa9",
                  R"('a\xe2\x81\xa6b\xe2\x81\xa7c\xe2\x81\xa8d\xe2\x81\xa9')"},
        QuoteCase{"a byte-order mark", "\xef\xbb\xbf" "1", R"('\xef\xbb\xbf1')"},
        QuoteCase{"direction marks and zero-width ones", "\xe2\x80\x8f\xe2\x80\x8b\xd8\x9c\xe2\x81\xa0",
                  R"('\xe2\x80\x8f\xe2\x80\x8b\xd8\x9c\xe2\x81\xa0')"},
        QuoteCase{"their neighbours are shown", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe",
                  "'\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe'"},
        QuoteCase{"a Windows path keeps its backslashes", R"(C:\darozo\host.exe)", R"('C:\darozo\host.exe')"},
        QuoteCase{"64 characters, whole", std::string(64, 'a'), "'" + std::string(64, 'a') + "'"},
        QuoteCase{"65 characters: the middle one goes", std::string(32, 'a') + "b" + std::string(32, 'c'),
                  "'" + std::string(32, 'a') + "..." + std::string(32, 'c') + "'"},
        QuoteCase{"a megabyte", std::string(20, 'h') + std::string(1 << 20, 'x') + std::string(20, 't'),
                  "'" + std::string(20, 'h') + std::string(12, 'x') + "..." + std::string(12, 'x') +
                      std::string(20, 't') + "'"},
        QuoteCase{"a long path shows its file name", "/" + std::string(80, 'd') + "/image.txt",
                  "'/" + std::string(31, 'd') + "..." + std::string(22, 'd') + "/image.txt'"},
        QuoteCase{"cut between characters, not bytes", times(70, "\xc3\xa9"),
                  "'" + times(32, "\xc3\xa9") + "..." + times(32, "\xc3\xa9") + "'"},
        QuoteCase{"escapes count as one character each", std::string(100, '\x1b'),
                  "'" + times(32, R"(\x1b)") + "..." + times(32, R"(\x1b)") + "'"}));

struct ArgumentCase {
    std::function<std::uint32_t()> parse;
    std::optional<std::uint32_t> value;
    const char* message;
};

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, AreRangeCheckedWithAMessageThatNamesThem)
{
    std::uint32_t value = 0;
    const auto error = refusal([&] { value = GetParam().parse(); });
    if (GetParam().value) {
        ASSERT_FALSE(error) << error->what();
        EXPECT_EQ(value, *GetParam().value);
        return;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Exit::badInput);
    EXPECT_STREQ(error->what(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(ArgumentCase{[] { return parseBase("0x101"); }, 0x101, ""},
                      ArgumentCase{[] { return parseBase("32767"); }, 0x7FFF, ""},
                      ArgumentCase{[] { return parseBase("0x100"); }, std::nullopt,
                                   "--base '0x100': a board's base port must lie from 0x101 to 0x7FFF"},
                      ArgumentCase{[] { return parseBase("0x8000"); }, std::nullopt,
                                   "--base '0x8000': a board's base port must lie from 0x101 to 0x7FFF"},
                      ArgumentCase{[] { return parseBase("0x300h"); }, std::nullopt,
                                   "--base '0x300h': not a number (write decimal, or hex with 0x)"},
                      ArgumentCase{[] { return parseWordAddress("0x3FFF"); }, 0x3FFF, ""},
                      ArgumentCase{[] { return parseWordAddress("16384"); }, std::nullopt,
                                   "--address '16384': a word address must lie from 0x0 to 0x3FFF"},
                      ArgumentCase{[] { return parseCount("0x4000"); }, 0x4000, ""},
                      ArgumentCase{[] { return parseCount("0"); }, std::nullopt,
                                   "--count '0': the count must lie from 0x1 to 0x4000"},
                      ArgumentCase{[] { return parseCount("99999999999"); }, std::nullopt,
                                   "--count '99999999999': the count must lie from 0x1 to 0x4000"},
                      ArgumentCase{[] { return static_cast<std::uint32_t>(parseFormat("24")); }, 24, ""},
                      ArgumentCase{[] { return static_cast<std::uint32_t>(parseFormat("16")); }, 16, ""},
                      ArgumentCase{[] { return static_cast<std::uint32_t>(parseFormat("0x10")); }, std::nullopt,
                                   "--format '0x10': the word format is 16 or 24"},
                      ArgumentCase{[] { return parseBase("\x1b[31m0x300"); }, std::nullopt,
                                   R"(--base '\x1b[31m0x300': not a number (write decimal, or hex with 0x))"},
                      ArgumentCase{[] { return parseCount(std::string(100, '9')); }, std::nullopt,
                                   "--count '99999999999999999999999999999999...99999999999999999999999999999999': "
                                   "the count must lie from 0x1 to 0x4000"},
                      ArgumentCase{[] { return static_cast<std::uint32_t>(parseFormat("2\b4")); }, std::nullopt,
                                   R"(--format '2\x084': the word format is 16 or 24)"},
                      // A minus sign is named: the number is negative, not no number.
                      ArgumentCase{[] { return parseCount("-1"); }, std::nullopt,
                                   "--count '-1': negative numbers are not taken; the count must lie from 0x1 to "
                                   "0x4000"},
                      ArgumentCase{[] { return parseArgument("VALUE", "-0x10", 0, 0xFFFF, "a word value"); },
                                   std::nullopt,
                                   "VALUE '-0x10': negative numbers are not taken; a word value must lie from 0x0 to "
                                   "0xFFFF"},
                      ArgumentCase{[] { return parseWordAddress("-"); }, std::nullopt,
                                   "--address '-': not a number (write decimal, or hex with 0x)"},
                      ArgumentCase{[] { return parseWordAddress("--1"); }, std::nullopt,
                                   "--address '--1': not a number (write decimal, or hex with 0x)"}));

struct RegionCase {
    std::uint16_t address;
    std::uint32_t count;
    const char* message; // empty: accepted
};

class Regions : public ::testing::TestWithParam<RegionCase> {};

TEST_P(Regions, StopAtTheLastWordAddress)
{
    const auto error = refusal([] { checkRegion(GetParam().address, GetParam().count, "what"); });
    if (*GetParam().message == '\0') {
        EXPECT_FALSE(error) << error->what();
        return;
    }
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Regions,
    ::testing::Values(RegionCase{0, 0x4000, ""}, RegionCase{0x3FFF, 1, ""}, RegionCase{0x2000, 0x2000, ""},
                      RegionCase{0x3FFF, 2,
                                 "what: 2 words from word address 0x3FFF would pass word address 0x3FFF "
                                 "(the last would be 0x4000)"},
                      RegionCase{0x2001, 0x2000,
                                 "what: 8192 words from word address 0x2001 would pass word address "
                                 "0x3FFF (the last would be 0x4000)"},
                      RegionCase{0, 0x4001, "what: 16385 words are more than the board's memory holds (16384)"}));

struct RangeTextCase {
    std::uint32_t low, high;
    const char* text;
};

class RangeTexts : public ::testing::TestWithParam<RangeTextCase> {};

TEST_P(RangeTexts, GiveOneDigitAsItIsAndMoreInHex)
{
    EXPECT_EQ(rangeText(GetParam().low, GetParam().high), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, RangeTexts,
                         ::testing::Values(RangeTextCase{0, 0xFFFF, "0 to 0xFFFF"},
                                           RangeTextCase{0x101, 0x7FFF, "0x101 to 0x7FFF"},
                                           RangeTextCase{1, 0x4000, "1 to 0x4000"},
                                           RangeTextCase{9, 10, "9 to 0xA"}, RangeTextCase{0, 0xFF, "0 to 0xFF"}));

// The help texts' ranges are the board layout's.
TEST(HelpRanges, AreTheBoardLayouts)
{
    EXPECT_EQ(rangeText(lowestBase, highestBase), "0x101 to 0x7FFF");
    EXPECT_EQ(rangeText(0, lastWordAddress), "0 to 0x3FFF");
    EXPECT_EQ(rangeText(0, highestPort), "0 to 0xFFFF");
    EXPECT_EQ(largestWord(WordFormat::bits24), 0xFFFFFFu);
    EXPECT_EQ(rawBytesPerWord(WordFormat::bits24), 3u);
    EXPECT_EQ(rawBytesPerWord(WordFormat::bits16), 2u);
    EXPECT_EQ(hexDigits(WordFormat::bits24), 6);
    EXPECT_EQ(hexDigits(WordFormat::bits16), 4);
}

TEST(BoardAddress, CarriesTheFormatInBit14)
{
    EXPECT_EQ(boardAddress(0x0100, WordFormat::bits16), 0x0100);
    EXPECT_EQ(boardAddress(0x0100, WordFormat::bits24), 0x4100);
    EXPECT_EQ(boardAddress(0x3FFF, WordFormat::bits24), 0x7FFF);
    EXPECT_EQ(boardAddress(0x3FFF, WordFormat::bits16), 0x3FFF);
}

TEST(PortsTouched, AreExactlyTheRegistersOrThePortAndItsNeighbourForWords)
{
    EXPECT_EQ(boardPorts(0x300, BoardUse::transfer), (PortRange{0x300, 4}));
    EXPECT_EQ(boardPorts(0x300, BoardUse::reset), (PortRange{0x304, 2}));
    EXPECT_EQ(boardPorts(0x7FFF, BoardUse::host), (PortRange{0x7FFF, 6}));
    EXPECT_EQ(rawPorts(0x80, false), (PortRange{0x80, 1}));
    EXPECT_EQ(rawPorts(0x3FF, true), (PortRange{0x3FF, 2}));
    EXPECT_EQ(describe(PortRange{0x80, 1}), "port 0x0080");
    EXPECT_EQ(describe(PortRange{0x300, 4}), "ports 0x0300 to 0x0303");
}

struct RawPortCase {
    const char* text;
    bool word;
    std::optional<std::uint16_t> port;
    const char* refusal;
};

class RawPortArguments : public ::testing::TestWithParam<RawPortCase> {};

// A word touches the port above its own: at the last port it would pass
// the I/O space's end, whatever the route and whoever asks.
TEST_P(RawPortArguments, TakeEveryPortForAByteAndAllButTheLastForAWord)
{
    const auto& example = GetParam();
    try {
        EXPECT_EQ(parseRawPort(example.text, example.word), example.port);
        EXPECT_TRUE(example.port) << example.text << " was taken";
    } catch (const ToolError& error) {
        EXPECT_FALSE(example.port) << error.what();
        EXPECT_EQ(error.code(), Exit::badInput);
        EXPECT_EQ(std::string(error.what()), example.refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RawPortArguments,
    ::testing::Values(RawPortCase{"0xFFFF", false, 0xFFFF, ""}, RawPortCase{"0xFFFE", true, 0xFFFE, ""},
                      RawPortCase{"0", true, 0, ""}, RawPortCase{"0", false, 0, ""},
                      RawPortCase{"0xFFFF", true, std::nullopt,
                                  "PORT '0xFFFF': a word at port 0xFFFF would take port 0x10000 too, past the last "
                                  "port, 0xFFFF; a word's port lies from 0 to 0xFFFE"},
                      RawPortCase{"65535", true, std::nullopt,
                                  "PORT '65535': a word at port 0xFFFF would take port 0x10000 too, past the last "
                                  "port, 0xFFFF; a word's port lies from 0 to 0xFFFE"},
                      RawPortCase{"0x10000", false, std::nullopt, "PORT '0x10000': a port must lie from 0x0 to 0xFFFF"},
                      RawPortCase{"0x10000", true, std::nullopt, "PORT '0x10000': a port must lie from 0x0 to 0xFFFF"}));

struct RangeCase {
    const char* text;
    std::optional<PortRange> range;
    const char* message; // when refused
};

class PortRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(PortRanges, AreFirstToLastOrOnePort)
{
    std::optional<PortRange> range;
    const auto error = refusal([&] { range = parsePortRange(GetParam().text); });
    if (GetParam().range) {
        ASSERT_FALSE(error) << error->what();
        EXPECT_EQ(range, GetParam().range);
        return;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Exit::badInput);
    EXPECT_STREQ(error->what(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortRanges,
    ::testing::Values(RangeCase{"0x378-0x37A", PortRange{0x378, 3}, ""}, RangeCase{"0x80", PortRange{0x80, 1}, ""},
                      RangeCase{"0-0xFFFF", PortRange{0, 0x10000}, ""}, RangeCase{"0x9000-0x9000", PortRange{0x9000, 1}, ""},
                      RangeCase{"0x37A-0x378", std::nullopt,
                                "--ports '0x37A-0x378': the range FIRST-LAST ends before it starts"},
                      RangeCase{"0x378-0x10000", std::nullopt, "--ports '0x10000': a port must lie from 0x0 to 0xFFFF"},
                      RangeCase{"0x378-", std::nullopt,
                                "--ports '0x378-': not a number (write decimal, or hex with 0x)"},
                      RangeCase{"lpt", std::nullopt, "--ports 'lpt': not a number (write decimal, or hex with 0x)"},
                      RangeCase{"0x37A-\x1b[8m0x378", std::nullopt,
                                R"(--ports '\x1b[8m0x378': not a number (write decimal, or hex with 0x))"}));

// What the tool writes, the host's preload reads back range for range.
TEST(PortGrant, RoundTripsFromTheToolToThePreload)
{
    const std::vector<PortRange> grant{{0x300, 6}, {0x9000, 1}, {0, 0x10000}};
    const std::string text = formatPortGrant(grant);
    EXPECT_EQ(text, "0x0300-0x0305,0x9000-0x9000,0x0000-0xFFFF");
    std::vector<PortRange> read;
    EXPECT_TRUE(readPortGrant(text.c_str(), [&](std::uint16_t first, std::uint16_t last) {
        read.push_back({first, std::uint32_t{last} - first + 1});
    }));
    EXPECT_EQ(read, grant);
}

TEST(PortGrant, TheReaderStopsAtAnythingElse)
{
    const auto ranges = [](const char* text) {
        std::vector<std::pair<int, int>> found;
        const bool whole = readPortGrant(text, [&](std::uint16_t first, std::uint16_t last) {
            found.emplace_back(first, last);
        });
        return std::make_pair(whole, found);
    };
    using Found = std::vector<std::pair<int, int>>;
    EXPECT_EQ(ranges(""), std::make_pair(true, Found{}));
    EXPECT_EQ(ranges(nullptr), std::make_pair(true, Found{}));
    EXPECT_EQ(ranges("0x0300-0x0305,junk"), std::make_pair(false, Found{{0x300, 0x305}}));
    EXPECT_EQ(ranges("0x0305-0x0300"), std::make_pair(false, Found{}));
    EXPECT_EQ(ranges("0x0300-0x10000"), std::make_pair(false, Found{}));
    EXPECT_EQ(ranges("0x0300-0x0305,"), std::make_pair(false, Found{{0x300, 0x305}}));
    EXPECT_EQ(ranges("0x300"), std::make_pair(false, Found{}));
    EXPECT_EQ(ranges("768-773"), std::make_pair(false, Found{}));
}

using darozo::virt::LostWords;
using namespace std::string_literals;

// What a process of the host sends, the tool reads back field for field.
TEST(LossReport, IsItsFieldsInOrderEachEndedByANul)
{
    const std::string sent = darozo::virt::encodeLostWords({7, 4321, "/bin/host", "/s", "why"});
    EXPECT_EQ(sent, "7\0" "4321\0" "/bin/host\0" "/s\0" "why\0"s);
}

// Windows keeps the reports in an environment variable's text: any byte
// comes back, at most mostHeldReports of them, and nothing of one damaged.
TEST(LossReport, HeldInTextComeBackWhole)
{
    using darozo::virt::heldReports;
    using darozo::virt::holdReport;
    const std::string words = darozo::virt::encodeLostWords({7, 4321, "/bin/h\xff", "/s", "why"});
    const std::string trace = darozo::virt::encodeLostTrace({9, "/bin/host", "/t", "full"});
    const std::string both = holdReport(holdReport("", words), trace);
    EXPECT_EQ(both.find('\0'), std::string::npos);
    EXPECT_EQ(heldReports(both), (std::vector<std::string>{words, trace}));
    std::string many;
    for (int report = 0; report < 5; ++report)
        many = holdReport(many, trace);
    EXPECT_EQ(heldReports(many).size(), darozo::virt::mostHeldReports);
    EXPECT_EQ(heldReports("41;4G;414;;42"), (std::vector<std::string>{"A", ""}));
}

// A trace's report is never taken for lost words, nor lost words for it.
TEST(LossReport, OfATraceIsToldApartFromLostWords)
{
    const darozo::virt::LostTrace lost{4321, "/bin/host", "/t", "why"};
    const std::string sent = darozo::virt::encodeLostTrace(lost);
    EXPECT_EQ(sent, "trace\0" "4321\0" "/bin/host\0" "/t\0" "why\0"s);
    EXPECT_EQ(darozo::virt::decodeLostTrace(sent), lost);
    EXPECT_FALSE(darozo::virt::decodeLostWords(sent));
    EXPECT_FALSE(darozo::virt::decodeLostTrace(darozo::virt::encodeLostWords({7, 4321, "/bin/host", "/s", "why"})));
}

struct LossReportCase {
    const char* what;
    LostWords sent;
    LostWords read;
};

std::ostream& operator<<(std::ostream& out, const LossReportCase& report)
{
    return out << report.what;
}

class LossReports : public ::testing::TestWithParam<LossReportCase> {};

TEST_P(LossReports, RoundTripFromTheVirtualBoardToTheToolWithinOneMessage)
{
    const std::string sent = darozo::virt::encodeLostWords(GetParam().sent);
    EXPECT_LE(sent.size(), darozo::virt::longestLossReport);
    EXPECT_EQ(darozo::virt::decodeLostWords(sent), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LossReports,
    ::testing::Values(
        LossReportCase{"plain", {7, 4321, "/bin/host", "/tmp/b.state", "cannot be created (Permission denied)"},
                       {7, 4321, "/bin/host", "/tmp/b.state", "cannot be created (Permission denied)"}},
        LossReportCase{"the largest numbers", {~0ull, ~0ull, "", "", ""}, {~0ull, ~0ull, "", "", ""}},
        // The tool escapes what it shows; the report carries it as it is.
        LossReportCase{"controls and stray bytes", {1, 2, "/bin/\x1b[2J\xff", "a\tb", "x\ny"},
                       {1, 2, "/bin/\x1b[2J\xff", "a\tb", "x\ny"}},
        LossReportCase{"a zero byte ends a field", {1, 2, std::string("a\0b", 3), "s", "r"}, {1, 2, "a", "s", "r"}},
        LossReportCase{"long fields are cut to 1024 bytes",
                       {16384, 2, std::string(5000, 'p'), std::string(4096, 's'), std::string(2000, 'r')},
                       {16384, 2, std::string(1024, 'p'), std::string(1024, 's'), std::string(1024, 'r')}}));

class UnreadableLossReports : public ::testing::TestWithParam<std::string> {};

TEST_P(UnreadableLossReports, AreNoReport)
{
    EXPECT_EQ(darozo::virt::decodeLostWords(GetParam()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableLossReports,
    ::testing::Values(""s, "7"s, "7\0"s, "7\0" "1\0" "a\0" "b\0"s, "7\0" "1\0" "a\0" "b\0" "c"s,
                      "7\0" "1\0" "a\0" "b\0" "c\0" "d\0"s, "x\0" "1\0" "a\0" "b\0" "c\0"s,
                      "07\0" "1\0" "a\0" "b\0" "c\0"s, "-7\0" "1\0" "a\0" "b\0" "c\0"s,
                      "7\0" " 1\0" "a\0" "b\0" "c\0"s, "7\0" "18446744073709551616\0" "a\0" "b\0" "c\0"s,
                      "7\0" "1\0"s + std::string(1025, 'p') + "\0" "b\0" "c\0"s,
                      "7\0" "1\0"s + std::string(1024, 'p') + "\0"s + std::string(1024, 's') + "\0"s +
                          std::string(2048, 'r') + "\0"s));

TEST(LossChannel, IsTheDescriptorAndTheSocketsIdentity)
{
    EXPECT_EQ(darozo::virt::formatLossChannel({11, 859652}), "11:859652");
    using darozo::virt::LossChannel;
    using darozo::virt::parseLossChannel;
    EXPECT_EQ(parseLossChannel("11:859652"), (LossChannel{11, 859652}));
    EXPECT_EQ(parseLossChannel("2147483647:1"), (LossChannel{2147483647, 1}));
    for (const char* other : {"", "11", "11:", ":859652", "-1:5", "011:5", "11:5:6", " 11:5", "11:0x5",
                              "2147483648:1", "11:18446744073709551616"})
        EXPECT_EQ(parseLossChannel(other), std::nullopt) << other;
}

struct AfterHostCase {
    const char* what;
    HostEnd end;
    std::vector<std::string> messages;
    int status;
};

std::ostream& operator<<(std::ostream& out, const AfterHostCase& after)
{
    return out << after.what;
}

class AfterTheHost : public ::testing::TestWithParam<AfterHostCase> {};

TEST_P(AfterTheHost, TheToolSaysWhatWasLostAndNeverReportsSuccessThen)
{
    EXPECT_EQ(lossMessages(GetParam().end), GetParam().messages);
    EXPECT_EQ(statusAfterHost(GetParam().end), GetParam().status);
}

std::string report(const LostWords& lost)
{
    return darozo::virt::encodeLostWords(lost);
}

// The tool's own command says what its own last write-out lost.
TEST(AfterTheTool, ItsWordsLostAreSaidInTheCommandsName)
{
    HostEnd end;
    end.lossReports = {report({1, 9, "/usr/bin/darozo", "/s", "gone"}), "junk"};
    end.lossReportsLeftOut = 2;
    EXPECT_THAT(lossMessages(end, "outw"),
                ElementsAre("outw: 1 word that process 9 ('/usr/bin/darozo') wrote to the virtual board is lost: the "
                            "state file '/s' could not be written (gone)",
                            "outw: a process of the host reported a loss on the virtual board, in a form darozo "
                            "does not know: 'junk'",
                            "outw: 2 more reports of losses are left out"));
}

std::string traceReport(const darozo::virt::LostTrace& lost)
{
    return darozo::virt::encodeLostTrace(lost);
}

const LostWords sevenLost{7, 4321, "/bin/host", "/tmp/board.state", "cannot be created (Permission denied)"};
const std::string sevenLostMessage =
    "run: 7 words that process 4321 ('/bin/host') wrote to the virtual board are lost: the state file "
    "'/tmp/board.state' could not be written (cannot be created (Permission denied))";

INSTANTIATE_TEST_SUITE_P(
    Table, AfterTheHost,
    ::testing::Values(
        AfterHostCase{"success_with_nothing_lost", {0, 0, {}, 0}, {}, 0},
        AfterHostCase{"the_hosts_failure_passes_through", {7, 0, {}, 0}, {}, 7},
        AfterHostCase{"the_hosts_own_status_3", {3, 0, {}, 0}, {}, 3},
        AfterHostCase{"success_with_words_lost", {0, 0, {report(sevenLost)}, 0}, {sevenLostMessage}, 3},
        AfterHostCase{"a_failure_keeps_its_status_and_is_told", {1, 0, {report(sevenLost)}, 0}, {sevenLostMessage}, 1},
        AfterHostCase{"one_word",
                      {42, 0, {report({1, 99, "/bin/host", "/s", "gone"})}, 0},
                      {"run: 1 word that process 99 ('/bin/host') wrote to the virtual board is lost: the state file "
                       "'/s' could not be written (gone)"},
                      42},
        AfterHostCase{"two_processes",
                      {0, 0, {report({2, 11, "/bin/child", "/s", "gone"}), report(sevenLost)}, 0},
                      {"run: 2 words that process 11 ('/bin/child') wrote to the virtual board are lost: the state "
                       "file '/s' could not be written (gone)",
                       sevenLostMessage},
                      3},
        AfterHostCase{"terminal_controls_come_out_escaped",
                      {0, 0, {report({3, 5, "/bin/\x1b]0;owned\x07", "/s\x1b[2J", "line\nbreak"})}, 0},
                      {R"(run: 3 words that process 5 ('/bin/\x1b]0;owned\x07') wrote to the virtual board are lost: )"
                       R"(the state file '/s\x1b[2J' could not be written (line\x0abreak))"},
                      3},
        AfterHostCase{"a_report_the_tool_cannot_read",
                      {0, 0, {"junk\x1b"s}, 0},
                      {R"(run: a process of the host reported a loss on the virtual board, in a form darozo )"
                       R"(does not know: 'junk\x1b')"},
                      3},
        AfterHostCase{"reports_left_out",
                      {0, 0, {}, 5},
                      {"run: 5 more reports of losses are left out"},
                      3},
        AfterHostCase{"one_report_left_out",
                      {9, 0, {report(sevenLost)}, 1},
                      {sevenLostMessage, "run: 1 more report of a loss is left out"},
                      9},
        AfterHostCase{"success_with_a_trace_cut",
                      {0, 0, {traceReport({21, "/bin/host", "/t", "the trace file /t reached its limit"})}, 0},
                      {"run: the bus trace of process 21 ('/bin/host') is not whole: the trace file /t reached its "
                       "limit"},
                      3},
        AfterHostCase{"a_failure_keeps_its_status_with_a_trace_lost",
                      {4, 0, {traceReport({8, "/bin/host", "/t", "cannot write\x1b[2J"}), report(sevenLost)}, 0},
                      {R"(run: the bus trace of process 8 ('/bin/host') is not whole: cannot write\x1b[2J)",
                       sevenLostMessage},
                      4}));

// A cut found in the trace file counts once: a process that reported its
// own is not told of again.
TEST(TracesCutInTheFile, AreAddedForTheProcessesThatDidNotReportThem)
{
    const darozo::virt::LostTrace reported{21, "/bin/host", "/t", "reported"};
    HostEnd end{0, 0, {traceReport(reported)}, 0};
    addTracesCut(end, {{21, "/bin/host", "/t", "found"}, {8, "C:\\host.exe", "/t", "found"}});
    EXPECT_EQ(end.lossReports,
              (std::vector<std::string>{traceReport(reported), traceReport({8, "C:\\host.exe", "/t", "found"})}));
    EXPECT_EQ(statusAfterHost(end), 3);
}

struct TextCase {
    const char* text;
    WordFormat format;
    std::vector<std::uint32_t> words;
    const char* message; // empty: accepted
    std::optional<std::uint16_t> firstRowAddress = std::nullopt;
};

class WordText : public ::testing::TestWithParam<TextCase> {};

TEST_P(WordText, ParsesWholeFilesOrNamesTheLineAtFault)
{
    darozo::tool::WordText read;
    const auto error = refusal([&] { read = parseWordText(GetParam().text, GetParam().format, "image.txt"); });
    if (*GetParam().message == '\0') {
        ASSERT_FALSE(error) << error->what();
        EXPECT_EQ(read.words, GetParam().words);
        EXPECT_EQ(read.firstRowAddress, GetParam().firstRowAddress);
        return;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Exit::badInput);
    EXPECT_STREQ(error->what(), GetParam().message);
}

constexpr auto w16 = WordFormat::bits16;
constexpr auto w24 = WordFormat::bits24;

INSTANTIATE_TEST_SUITE_P(
    Table, WordText,
    ::testing::Values(
        TextCase{"", w16, {}, ""}, TextCase{"# nothing but a comment\n\n  \n", w16, {}, ""},
        TextCase{"1 2\t3\n0x10\n", w16, {1, 2, 3, 16}, ""}, TextCase{"1\r\n2\r\n", w16, {1, 2}, ""},
        TextCase{"5 # 6 7\n8#9\n#10\n11", w16, {5, 8, 11}, ""}, TextCase{"0xFFFF 65535", w16, {0xFFFF, 0xFFFF}, ""},
        TextCase{"0xFFFFFF 16777215 0", w24, {0xFFFFFF, 0xFFFFFF, 0}, ""},
        TextCase{"1\n2\n3 zz 4\n", w16, {}, "image.txt line 3: 'zz' is not a number (write decimal, or hex with 0x)"},
        TextCase{"1\n0x10000\n", w16, {}, "image.txt line 2: '0x10000' does not fit a 16-bit word (largest 0xFFFF)"},
        TextCase{"65536", w16, {}, "image.txt line 1: '65536' does not fit a 16-bit word (largest 0xFFFF)"},
        TextCase{"0x1000000", w24, {}, "image.txt line 1: '0x1000000' does not fit a 24-bit word (largest 0xFFFFFF)"},
        TextCase{"1,2", w16, {}, "image.txt line 1: '1,2' is not a number (write decimal, or hex with 0x)"},
        TextCase{"# 1\n\n-5", w16, {}, "image.txt line 3: '-5' is not a number (write decimal, or hex with 0x)"},
        TextCase{"1 \x1b]2;owned\x07\x1b[2J", w16, {},
                 R"(image.txt line 1: '\x1b]2;owned\x07\x1b[2J' is not a number (write decimal, or hex with 0x))"},
        // A Windows editor's byte-order mark, at the very start only.
        TextCase{"\xEF\xBB\xBF" "1 2\r\n3", w16, {1, 2, 3}, ""}, TextCase{"\xEF\xBB\xBF", w16, {}, ""},
        TextCase{"\xEF\xBB\xBF" "# a comment\n0x10", w16, {16}, ""},
        TextCase{"\xEF\xBB\xBF\xEF\xBB\xBF" "1", w16, {},
                 "image.txt line 1: '\\xef\\xbb\\xbf1' is not a number (write decimal, or hex with 0x); it holds an "
                 "invisible byte-order mark (U+FEFF), which only the very start of the file may hold"},
        TextCase{"1\n\xEF\xBB\xBF" "2", w16, {},
                 "image.txt line 2: '\\xef\\xbb\\xbf2' is not a number (write decimal, or hex with 0x); it holds an "
                 "invisible byte-order mark (U+FEFF), which only the very start of the file may hold"},
        TextCase{" \xEF\xBB\xBF" "1", w16, {},
                 "image.txt line 1: '\\xef\\xbb\\xbf1' is not a number (write decimal, or hex with 0x); it holds an "
                 "invisible byte-order mark (U+FEFF), which only the very start of the file may hold"},
        TextCase{"0x000000000000000000000000000000000000000000000000000000000000000000010000", w16, {},
                 "image.txt line 1: '0x000000000000000000000000000000...00000000000000000000000000010000' does not "
                 "fit a 16-bit word (largest 0xFFFF)"},
        // Rows of a dump: a word address and a colon, then hex words of the
        // format's digits, each row where the one before ends.
        TextCase{"3FF6: 000001 00000A\r\n3FF8: FFFFFF # last\n", w24, {1, 10, 0xFFFFFF}, "", 0x3FF6},
        TextCase{"0000: BEEF 0000\n", w16, {0xBEEF, 0}, "", 0},
        TextCase{"# a dump\n\n0100: abcd\n\n0101: 0001\n", w16, {0xABCD, 1}, "", 0x100},
        TextCase{"0100: 000001 000002\n0200: 000003 000004\n", w24, {},
                 "image.txt line 2: the row '0200:' is at word address 0x0200, and the rows before end at 0x0101; a "
                 "dump's rows load where they say, one after another, so this row must start at 0x0102"},
        TextCase{"0100: 000001 000002\n0101: 000003\n", w24, {},
                 "image.txt line 2: the row '0101:' is at word address 0x0101, and the rows before end at 0x0101; a "
                 "dump's rows load where they say, one after another, so this row must start at 0x0102"},
        TextCase{"0100: 000001 000002\n0108 000001\n", w24, {},
                 "image.txt line 2: '0108' starts no row of a dump (a word address in hex and a colon), and the "
                 "lines before are rows of a dump; a word file holds one form or the other, not both"},
        TextCase{"10 0x10\n0: 10 ab\n", w16, {},
                 "image.txt line 2: '0:' starts a row of a dump, and the lines before hold words alone; a word file "
                 "holds one form or the other, not both"},
        TextCase{"0100: 0001 0002\n", w24, {},
                 "image.txt line 1: '0001' is a word of a 16-bit dump (4 hex digits), and this load is of 24-bit "
                 "words; load the file with --format 16"},
        TextCase{"0100: 000001\n", w16, {},
                 "image.txt line 1: '000001' is a word of a 24-bit dump (6 hex digits), and this load is of 16-bit "
                 "words; load the file with --format 24"},
        TextCase{"0100: 1\n", w24, {},
                 "image.txt line 1: '1' is not a word of a 24-bit dump, which writes 6 hex digits a word"},
        TextCase{"0100:\n", w24, {}, "image.txt line 1: the row '0100:' holds no words"},
        TextCase{"0000: 0001\n0001: 0x10\n", w16, {},
                 "image.txt line 2: '0x10' is not a hex word (a row of a dump holds hex digits alone)"},
        TextCase{"0000: +001\n", w16, {},
                 "image.txt line 1: '+001' is not a hex word (a row of a dump holds hex digits alone)"},
        TextCase{"4000: 000001\n", w24, {},
                 "image.txt line 1: '4000:' is not a word address (a row of a dump starts with one, in hex, and a "
                 "colon)"},
        TextCase{"0x0000: 000001\n", w24, {},
                 "image.txt line 1: '0x0000:' is not a word address (a row of a dump starts with one, in hex, and "
                 "a colon)"},
        TextCase{"0000: 10000\n", w16, {},
                 "image.txt line 1: '10000' is not a word of a 16-bit dump, which writes 4 hex digits a word"},
        TextCase{"1 0000: 2\n", w16, {}, "image.txt line 1: '0000:' is not a number (write decimal, or hex with 0x)"},
        TextCase{": 1\n", w16, {}, "image.txt line 1: ':' is not a number (write decimal, or hex with 0x)"}));

TEST(RawWords, AreLittleEndianInTwoOrThreeBytes)
{
    EXPECT_THAT(parseRawWords(std::string("\x34\x12\xFF\xFF", 4), w16, "f"), ElementsAre(0x1234u, 0xFFFFu));
    EXPECT_THAT(parseRawWords(std::string("\x56\x34\x12\x00\x00\x80", 6), w24, "f"), ElementsAre(0x123456u, 0x800000u));
    EXPECT_EQ(rawWords(std::vector<std::uint32_t>{0x123456, 0xFFFFFF}, w24),
              std::string("\x56\x34\x12\xFF\xFF\xFF", 6));
    EXPECT_EQ(rawWords(std::vector<std::uint32_t>{0x1234}, w16), std::string("\x34\x12", 2));
    EXPECT_TRUE(parseRawWords("", w24, "f").empty());
}

TEST(RawWords, RefuseATrailingPartOfAWord)
{
    const auto error = refusal([] { parseRawWords("abcde", w24, "FILE 'x.bin'"); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "FILE 'x.bin': 5 bytes are not a whole number of 3-byte words");
}

TEST(Dump, PrintsEightWordsARowAfterTheWordAddress)
{
    const std::vector<std::uint32_t> words{1, 2, 3, 4, 5, 6, 7, 8, 0xABCDEF};
    EXPECT_EQ(dumpText(0x3FF6, words, w24), "3FF6: 000001 000002 000003 000004 000005 000006 000007 000008\n"
                                            "3FFE: ABCDEF\n");
    EXPECT_EQ(dumpText(0, std::vector<std::uint32_t>{0xBEEF, 0}, w16), "0000: BEEF 0000\n");
    EXPECT_EQ(dumpText(0, std::vector<std::uint32_t>{}, w16), "");
}

TEST(Dump, ItsTextLoadsBackToTheSameWords)
{
    const std::vector<std::uint32_t> words24{0xFFFFFF, 0, 10, 0xABCDEF, 1, 2, 3, 4, 0x100000, 0x99};
    const std::vector<std::uint32_t> words16{0xFFFF, 0, 10, 0xBEEF, 1, 2, 3, 4, 0x1000};
    const auto read24 = parseWordText(dumpText(0x3FF6, words24, w24), w24, "dump.txt");
    EXPECT_EQ(read24.words, words24);
    EXPECT_EQ(read24.firstRowAddress, 0x3FF6);
    const auto read16 = parseWordText(dumpText(0, words16, w16), w16, "dump.txt");
    EXPECT_EQ(read16.words, words16);
    EXPECT_EQ(read16.firstRowAddress, 0);
}

TEST(Verify, ReportsEachWordThatDiffers)
{
    const std::vector<std::uint32_t> wrote{1, 2, 3, 4};
    const std::vector<std::uint32_t> read{1, 0, 3, 5};
    EXPECT_THAT(compareWords(0x100, wrote, read), ElementsAre(Mismatch{0x101, 2, 0}, Mismatch{0x103, 4, 5}));
    EXPECT_EQ(describe(Mismatch{0x103, 4, 5}, w24), "word address 0x0103: wrote 0x000004, read back 0x000005");
}

// A board with one bad memory bit: reads of one word address come back
// with bit 0 of the port word set.
class StuckBitBoard : public darozo::model::BoardModel {
public:
    explicit StuckBitBoard(std::uint16_t badAddress) : badAddress_(badAddress) {}
    std::uint16_t read(std::uint16_t offset, darozo::portio::Width width) override
    {
        const bool bad = offset == 0 && (addressRegister() & 0x3FFF) == badAddress_;
        const std::uint16_t value = BoardModel::read(offset, width);
        return bad ? static_cast<std::uint16_t>(value | 1) : value;
    }

private:
    std::uint16_t badAddress_;
};

class ThroughTheLibrary : public ::testing::TestWithParam<WordFormat> {};

TEST_P(ThroughTheLibrary, VerifyFindsTheBadWordAndOnlyIt)
{
    darozo::portio::PortMap map;
    StuckBitBoard board(0x102);
    map.attach(board, 0x300, darozo::model::BoardModel::registerPorts);
    const darozo::portio::FaultTrap trap(map);

    const std::vector<std::uint32_t> words{0x100, 0x200, 0x300, 0x400};
    writeWords(linkedLibrary(), 0x300, 0x100, words, GetParam());
    const auto back = readWords(linkedLibrary(), 0x300, 0x100, 4, GetParam());
    const auto mismatches = compareWords(0x100, words, back);
    ASSERT_EQ(mismatches.size(), 1u);
    EXPECT_EQ(mismatches[0].address, 0x102);
    EXPECT_EQ(mismatches[0].wrote, 0x300u);
    EXPECT_NE(mismatches[0].read, 0x300u);
    EXPECT_EQ(board.cell(0x102), 0x300u);
}

TEST_P(ThroughTheLibrary, WordsLandAtTheirAddressInTheirFormat)
{
    darozo::portio::PortMap map;
    darozo::model::BoardModel board;
    map.attach(board, 0x280, darozo::model::BoardModel::registerPorts);
    const darozo::portio::FaultTrap trap(map);

    const std::uint32_t top = largestWord(GetParam());
    writeWords(linkedLibrary(), 0x280, 0x3FFE, std::vector<std::uint32_t>{top, 0x5A}, GetParam());
    EXPECT_EQ(board.cell(0x3FFE), top);
    EXPECT_EQ(board.cell(0x3FFF), 0x5Au);
    EXPECT_THAT(readWords(linkedLibrary(), 0x280, 0x3FFE, 2, GetParam()), ElementsAre(top, 0x5Au));
    resetBoard(linkedLibrary(), 0x280);
    EXPECT_EQ(board.resetCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Formats, ThroughTheLibrary, ::testing::Values(WordFormat::bits16, WordFormat::bits24));

class TemporaryDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory = std::filesystem::temp_directory_path() / ("darozo-tool-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(directory);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    static std::string contents(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path directory;
};

using VirtualBoardState = TemporaryDirectory;

TEST_F(VirtualBoardState, HoldsTheWordsOnlyOnceTheyAreWrittenOut)
{
    const auto path = directory / "board.state";
    const std::vector<std::uint32_t> words{0xC0FFEE, 0x00BEEF};
    EXPECT_FALSE(stateHolds(path, 7, words));
    darozo::model::BoardModel board;
    board.setCell(7, 0xC0FFEE);
    darozo::virt::BoardStateFile(path).save(board);
    EXPECT_FALSE(stateHolds(path, 7, words));
    board.setCell(8, 0x00BEEF);
    darozo::virt::BoardStateFile(path).save(board);
    EXPECT_TRUE(stateHolds(path, 7, words));
    EXPECT_FALSE(stateHolds(path, 6, words));
}

TEST_F(VirtualBoardState, ADamagedFileMeansNoDevice)
{
    const auto path = directory / "board.state";
    std::ofstream(path) << "garbage";
    for (const auto& use : std::vector<std::function<void()>>{
             [&] { checkVirtualState(path); }, [&] { stateHolds(path, 0, std::vector<std::uint32_t>{0}); }}) {
        const auto error = refusal(use);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), Exit::noAccess);
        EXPECT_THAT(error->what(), HasSubstr("board.state"));
    }
    EXPECT_EQ(contents(path), "garbage");
}

TEST_F(VirtualBoardState, AMissingFileIsABlankBoard)
{
    const auto path = directory / "board.state";
    checkVirtualState(path);
    EXPECT_TRUE(stateHolds(path, 0x3FFF, std::vector<std::uint32_t>{0}));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The state already holds the words before the load: only a new file says
// that this load's write-out happened.
TEST_F(VirtualBoardState, AWriteOutIsDoneOnlyOnceTheStateFileIsReplacedAndHoldsTheWords)
{
    const auto path = directory / "made" / "board.state";
    const std::vector<std::uint32_t> words{0xC0FFEE};
    darozo::model::BoardModel holding;
    holding.setCell(7, 0xC0FFEE);
    {
        const StateWriteOut writeOut(path);
        EXPECT_TRUE(std::filesystem::is_directory(directory / "made"));
        darozo::virt::BoardStateFile(path).save(holding);
        EXPECT_FALSE(refusal([&] { writeOut.check(7, words); }));
    }
    {
        const StateWriteOut writeOut(path);
        const auto error = refusal([&] { writeOut.check(7, words); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), Exit::noAccess);
        EXPECT_EQ(error->what(), "the virtual board's state " + path.string() +
                                     " was not written out; the words reached the board but not the state, and are"
                                     " lost");
    }
    {
        const StateWriteOut writeOut(path);
        darozo::virt::BoardStateFile(path).save(darozo::model::BoardModel{});
        const auto error = refusal([&] { writeOut.check(7, words); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), Exit::noAccess);
        EXPECT_EQ(error->what(),
                  "the virtual board's state " + path.string() + " does not hold the words written; they are lost");
    }
}

struct WordFileCase {
    const char* what;
    std::function<std::string()> content;
    WordFormat format;
    bool raw;
    std::uint16_t address;
    std::size_t words;   // read, when accepted
    std::string refusal; // what the message says after the file's name; empty: accepted
};

std::ostream& operator<<(std::ostream& out, const WordFileCase& file)
{
    return out << file.what;
}

class WordFiles : public TemporaryDirectory, public ::testing::WithParamInterface<WordFileCase> {};

TEST_P(WordFiles, HoldTheBoardsMemoryAtMost)
{
    const auto path = directory / "image";
    std::ofstream(path, std::ios::binary) << GetParam().content();
    std::vector<std::uint32_t> words;
    const auto error = refusal([&] {
        words = readWordFile(path.string(), GetParam().address, GetParam().format, GetParam().raw);
    });
    if (GetParam().refusal.empty()) {
        ASSERT_FALSE(error) << error->what();
        EXPECT_EQ(words.size(), GetParam().words);
        return;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Exit::badInput);
    EXPECT_EQ(error->what(), "FILE " + darozo::common::quoted(path.string()) + GetParam().refusal);
}

std::string lines(std::size_t count, const std::string& line)
{
    std::string text;
    for (std::size_t at = 0; at < count; ++at)
        text += line;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WordFiles,
    ::testing::Values(
        WordFileCase{"raw 24-bit, the whole board", [] { return std::string(49152, '\xA5'); }, w24, true, 0, 16384, ""},
        WordFileCase{"raw 24-bit, a word more", [] { return std::string(49155, '\xA5'); }, w24, true, 0, 0,
                     ": more than 49152 bytes, what the board's 16384 words take as raw 24-bit words (3 bytes each)"},
        WordFileCase{"raw 24-bit, a byte more", [] { return std::string(49153, '\xA5'); }, w24, true, 0, 0,
                     ": more than 49152 bytes, what the board's 16384 words take as raw 24-bit words (3 bytes each)"},
        WordFileCase{"raw 16-bit, the whole board", [] { return std::string(32768, '\x5A'); }, w16, true, 0, 16384, ""},
        WordFileCase{"raw 16-bit, a word more", [] { return std::string(32770, '\x5A'); }, w16, true, 0, 0,
                     ": more than 32768 bytes, what the board's 16384 words take as raw 16-bit words (2 bytes each)"},
        WordFileCase{"raw, the whole board from word address 1", [] { return std::string(49152, '\0'); }, w24, true,
                     1, 0,
                     ": 16384 words from word address 0x0001 would pass word address 0x3FFF (the last would be "
                     "0x4000)"},
        WordFileCase{"text, the whole board", [] { return lines(16384, "0xFFFFFF\n"); }, w24, false, 0, 16384, ""},
        WordFileCase{"text, a word more", [] { return lines(16385, "0xFFFF\n"); }, w16, false, 0, 0,
                     ": 16385 words are more than the board's memory holds (16384)"},
        WordFileCase{"text, two words from the last word address", [] { return std::string("1 2\n"); }, w16, false,
                     0x3FFF, 0,
                     ": 2 words from word address 0x3FFF would pass word address 0x3FFF (the last would be 0x4000)"},
        WordFileCase{"text, a comment on every word up to the limit",
                     [] { return lines(16384, "0x123456 # " + std::string(52, 'c') + "\n"); }, w24, false, 0, 16384, ""},
        WordFileCase{"text, a byte past the limit",
                     [] { return lines(16384, "0x123456 # " + std::string(52, 'c') + "\n") + " "; }, w24, false, 0, 0,
                     ": more than 1048576 bytes, the most a word file may take (64 bytes for each of the board's "
                     "16384 words)"},
        WordFileCase{"text, no word", [] { return std::string("# nothing\n"); }, w24, false, 0, 0, " holds no words"},
        WordFileCase{"text after a byte-order mark", [] { return std::string("\xEF\xBB\xBF" "0x123456 7\n"); }, w24,
                     false, 0, 2, ""},
        WordFileCase{"a byte-order mark and no word", [] { return std::string("\xEF\xBB\xBF\n"); }, w24, false, 0, 0,
                     " holds no words"},
        WordFileCase{"a dump loaded where its rows say", [] { return std::string("0100: 000001 000002\n"); }, w24,
                     false, 0x100, 2, ""},
        WordFileCase{"a dump loaded elsewhere", [] { return std::string("0100: 000001 000002\n"); }, w24, false, 0x300,
                     0,
                     " is a dump whose first row is at word address 0x0100, and --address is 0x0300; its rows load "
                     "where they say (give --address 0x0100)"},
        // Raw bytes are words, whatever they look like.
        WordFileCase{"raw, the bytes of a byte-order mark", [] { return std::string("\xEF\xBB\xBF"); }, w24, true, 0,
                     1, ""},
        WordFileCase{"raw 16-bit, the bytes of a byte-order mark", [] { return std::string("\xEF\xBB\xBF"); }, w16,
                     true, 0, 0, ": 3 bytes are not a whole number of 2-byte words"}));

#if !defined(_WIN32)
// An endless input is read up to its limit, never to its end.
TEST(EndlessInput, IsRefusedAtTheLimit)
{
    for (const bool raw : {true, false}) {
        const auto error = refusal([&] { readWordFile("/dev/zero", 0, w24, raw); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), Exit::badInput);
        EXPECT_THAT(error->what(), HasSubstr(raw ? "FILE '/dev/zero': more than 49152 bytes"
                                                 : "FILE '/dev/zero': more than 1048576 bytes"));
    }
}
#endif

using AtomicOutput = TemporaryDirectory;

TEST_F(AtomicOutput, ReplacesTheWholeFileAndLeavesNoTemporary)
{
    const auto path = directory / "out.txt";
    std::ofstream(path) << std::string(1000, 'x');
    writeFileAtomically(path, "new\n", "--output");
    EXPECT_EQ(contents(path), "new\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator()), 1);
}

#if !defined(_WIN32)
TEST_F(AtomicOutput, APipeIsWrittenAsItIsNotReplaced)
{
    const auto pipe = directory / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = contents(pipe); });
    writeFileAtomically(pipe, "through the pipe\n", "--output");
    reader.join();
    EXPECT_EQ(received, "through the pipe\n");
    EXPECT_TRUE(std::filesystem::is_fifo(pipe));
}

TEST_F(AtomicOutput, ThroughALinkTheFileItNamesIsReplacedAndTheLinkKept)
{
    const auto file = directory / "file.txt";
    const auto link = directory / "link.txt";
    std::ofstream(file) << "old";
    std::filesystem::create_symlink(file, link);
    writeFileAtomically(link, "new", "--output");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(contents(file), "new");
}
#endif

TEST_F(AtomicOutput, AFailureNamesTheOptionAndTheFile)
{
    const auto error = refusal([&] { writeFileAtomically(directory / "none" / "out.txt", "x", "--output"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Exit::badInput);
    EXPECT_THAT(error->what(), HasSubstr("--output '"));
    EXPECT_THAT(error->what(), HasSubstr("out.txt"));
}

#if !defined(_WIN32)
// What lies at each folder of PATH under the host's name.
enum class OnPath { nothing, script, elf32, elf64, notRunnable64, folder };

struct WidthOnPathCase {
    const char* what;
    std::vector<OnPath> folders; // PATH's folders, in order
    int bits;
};

std::ostream& operator<<(std::ostream& out, const WidthOnPathCase& entry)
{
    return out << entry.what;
}

// A test's own PATH, the one before it put back afterwards.
class WithPath : public TemporaryDirectory {
protected:
    void TearDown() override
    {
        if (path_)
            ::setenv("PATH", path_->c_str(), 1);
        TemporaryDirectory::TearDown();
    }
    void usePath(const std::string& path)
    {
        if (const char* earlier = std::getenv("PATH"))
            path_ = earlier;
        ::setenv("PATH", path.c_str(), 1);
    }

private:
    std::optional<std::string> path_;
};

class WidthOnPath : public WithPath, public ::testing::WithParamInterface<WidthOnPathCase> {};

// Exec runs the first runnable regular file on PATH, a script too: the
// host's width is that file's, whatever comes after it. The width is read
// from its start alone, so a file's first five bytes make an ELF of either
// width here.
TEST_P(WidthOnPath, IsTheFileExecRuns)
{
    std::string path;
    int index = 0;
    for (const OnPath what : GetParam().folders) {
        const auto folder = directory / std::to_string(index++);
        std::filesystem::create_directories(folder);
        path += (path.empty() ? "" : ":") + folder.string();
        const auto host = folder / "darozo-test-host";
        if (what == OnPath::nothing)
            continue;
        if (what == OnPath::folder) {
            std::filesystem::create_directories(host);
            continue;
        }
        std::ofstream(host, std::ios::binary) << (what == OnPath::script ? std::string("#!/bin/sh\ntrue\n")
                                                  : what == OnPath::elf32  ? std::string("\x7f" "ELF\x01", 5)
                                                                           : std::string("\x7f" "ELF\x02", 5));
        ::chmod(host.c_str(), what == OnPath::notRunnable64 ? 0644 : 0755);
    }
    usePath(path);
    EXPECT_EQ(programBits("darozo-test-host"), GetParam().bits);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WidthOnPath,
    ::testing::Values(
        WidthOnPathCase{"a script first, an ELF after it", {OnPath::script, OnPath::elf32}, 0},
        WidthOnPathCase{"a 64-bit ELF first, a 32-bit one after it", {OnPath::elf64, OnPath::elf32}, 64},
        WidthOnPathCase{"a 32-bit ELF after an empty folder", {OnPath::nothing, OnPath::elf32}, 32},
        WidthOnPathCase{"a 32-bit ELF after a file that may not run", {OnPath::notRunnable64, OnPath::elf32}, 32},
        WidthOnPathCase{"a 32-bit ELF after a folder of the name", {OnPath::folder, OnPath::elf32}, 32},
        WidthOnPathCase{"nothing anywhere", {OnPath::nothing, OnPath::nothing}, 0}),
    [](const auto& example) {
        std::string name;
        for (const char c : std::string(example.param.what))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

struct ProgramCase {
    const char* what;
    std::string program; // "@": the test's folder
    const char* path;    // PATH while the message is made, "@" as above
    int error;           // what exec said
    const char* says;    // after "PROGRAM '<program>': "
};

std::ostream& operator<<(std::ostream& out, const ProgramCase& program)
{
    return out << program.what;
}

class ProgramsNotStarted : public WithPath, public ::testing::WithParamInterface<ProgramCase> {
protected:
    std::string placed(std::string text) const
    {
        const std::string folder = directory.string();
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size()))
            text.replace(at, 1, folder);
        return text;
    }
    void setPath(const char* path) { usePath(placed(path)); }
};

// A 64-bit ELF program whose one program header is PT_INTERP, `loader`.
std::string elfNamingLoader(const std::string& loader)
{
    std::string file(120, '\0');
    file.replace(0, 7, "\x7F" "ELF\x02\x01\x01");
    file[32] = 64;  // e_phoff
    file[54] = 56;  // e_phentsize
    file[56] = 1;   // e_phnum
    file[64] = 3;   // p_type: PT_INTERP
    file[72] = 120; // p_offset
    file[96] = static_cast<char>(loader.size() + 1); // p_filesz, the NUL too
    return file + loader + '\0';
}

// Both routes of `darozo run` say so when exec could not start PROGRAM.
TEST_P(ProgramsNotStarted, SayWhatPROGRAMIs)
{
    std::filesystem::create_directory(directory / "docs");
    std::ofstream(directory / "notes.txt") << "text";
    ASSERT_EQ(::mkfifo((directory / "pipe").c_str(), 0755), 0);
    std::ofstream(directory / "script") << placed("#!@/no-such-shell -e\necho\n");
    std::ofstream(directory / "found-shell") << placed("#! /bin/sh\n");
    std::ofstream(directory / "bare-script") << "#!  \n";
    std::ofstream(directory / "program", std::ios::binary) << elfNamingLoader("/no/such/ld.so");
    setPath(GetParam().path);
    const std::string program = placed(GetParam().program);
    const ToolError error = programNotStarted(program, GetParam().error);
    EXPECT_EQ(error.code(), Exit::badInput);
    EXPECT_EQ(std::string(error.what()), "PROGRAM " + darozo::common::quoted(program) + ": " + placed(GetParam().says));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramsNotStarted,
    ::testing::Values(
        ProgramCase{"a folder by its path", "@/docs", "/usr/bin", EACCES, "is a folder, not a program"},
        ProgramCase{"a folder found on PATH", "docs", "/nonexistent:@", EACCES, "is a folder, not a program"},
        ProgramCase{"a file that may not be run", "@/notes.txt", "/usr/bin", EACCES,
                    "cannot run it (Permission denied)"},
        ProgramCase{"a folder and a file of the name on PATH", "docs", "@/docs:@", EACCES,
                    "is a folder, not a program"},
        ProgramCase{"a file and a folder of the name on PATH", "notes.txt", "@:@/docs", EACCES,
                    "cannot run it (Permission denied)"},
        ProgramCase{"nothing of the name", "@/missing", "/usr/bin", ENOENT,
                    "cannot run it (No such file or directory)"},
        ProgramCase{"a folder, but exec said otherwise", "@/docs", "/usr/bin", ENOEXEC,
                    "cannot run it (Exec format error)"},
        ProgramCase{"a FIFO by its path", "@/pipe", "/usr/bin", EACCES,
                    "is a FIFO, not a regular file, not a program"},
        ProgramCase{"a FIFO found on PATH", "pipe", "/nonexistent:@", EACCES,
                    "is a FIFO, not a regular file, not a program"},
        ProgramCase{"a device", "/dev/null", "/usr/bin", EACCES, "is a device, not a regular file, not a program"},
        ProgramCase{"a script whose interpreter is missing", "@/script", "/usr/bin", ENOENT,
                    "it is a script whose interpreter '@/no-such-shell' (its #! line) is missing"},
        ProgramCase{"a script found on PATH whose interpreter is missing", "script", "@", ENOENT,
                    "it is a script whose interpreter '@/no-such-shell' (its #! line) is missing"},
        ProgramCase{"a script whose interpreter is there", "@/found-shell", "/usr/bin", ENOENT,
                    "it is a script whose interpreter '/bin/sh' (its #! line) cannot be run (No such file or "
                    "directory)"},
        ProgramCase{"a script whose #! line names nothing", "@/bare-script", "/usr/bin", ENOENT,
                    "it is a script whose #! line names no interpreter"},
        ProgramCase{"a program whose loader is missing", "@/program", "/usr/bin", ENOENT,
                    "it is a program whose loader '/no/such/ld.so' is missing (a program for another system or "
                    "width?)"},
        ProgramCase{"a text file exec found no way to start", "@/notes.txt", "/usr/bin", ENOENT,
                    "cannot run it (No such file or directory)"}));

// What Wine is to read, named by its path, is checked as a PROGRAM is.
TEST_F(TemporaryDirectory, AProgramForWineMustBeARegularFile)
{
    std::filesystem::create_directory(directory / "docs");
    std::ofstream(directory / "host.exe") << "MZ";
    ASSERT_EQ(::mkfifo((directory / "pipe").c_str(), 0644), 0);
    const auto says = [](const std::filesystem::path& path) {
        const auto refusal = unreadableProgram(path.string());
        return refusal ? std::string(refusal->what()) : std::string();
    };
    EXPECT_EQ(says(directory / "host.exe"), "");
    EXPECT_EQ(says(directory / "nosuch.exe"), "PROGRAM " + darozo::common::quoted((directory / "nosuch.exe").string()) +
                                                  ": cannot run it (No such file or directory)");
    EXPECT_EQ(says(directory / "docs"), "PROGRAM " + darozo::common::quoted((directory / "docs").string()) +
                                            ": is a folder, not a program");
    EXPECT_EQ(says(directory / "pipe"), "PROGRAM " + darozo::common::quoted((directory / "pipe").string()) +
                                            ": is a FIFO, not a regular file, not a program");
}
#endif


// Windows hosts under Wine: what the tool makes of the caller's
// WINEDLLOVERRIDES and WINEDLLPATH on either board.
namespace wine = darozo::tool::wine;

struct AppendCase {
    const char* what;
    std::optional<std::string> callers;
    const char* expected;
};

std::ostream& operator<<(std::ostream& out, const AppendCase& entry)
{
    return out << entry.what;
}

class OverridesAppended : public ::testing::TestWithParam<AppendCase> {};

// Whatever the caller gave the board's modules, by name or by "*name",
// comes before the tool's entry and so counts for nothing.
TEST_P(OverridesAppended, EndWithTheToolsEntryAndKeepTheCallers)
{
    const auto overrides = wine::withVirtualBoard(GetParam().callers);
    EXPECT_EQ(overrides.value, GetParam().expected);
    EXPECT_EQ(overrides.refusal, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OverridesAppended,
    ::testing::Values(
        AppendCase{"unset", std::nullopt, "darozo32,darozo64,*darozo32,*darozo64=b"},
        AppendCase{"empty", "", "darozo32,darozo64,*darozo32,*darozo64=b"},
        AppendCase{"others'", "mscoree,mshtml=;winedbg.exe=d",
                   "mscoree,mshtml=;winedbg.exe=d;darozo32,darozo64,*darozo32,*darozo64=b"},
        AppendCase{"native by name", "darozo32=n", "darozo32=n;darozo32,darozo64,*darozo32,*darozo64=b"},
        AppendCase{"native by any folder, ended by ';'", "*darozo64=n,b;",
                   "*darozo64=n,b;darozo32,darozo64,*darozo32,*darozo64=b"},
        AppendCase{"upper case with .dll", "DAROZO32.DLL=native",
                   "DAROZO32.DLL=native;darozo32,darozo64,*darozo32,*darozo64=b"},
        AppendCase{"everything native", "*=n", "*=n;darozo32,darozo64,*darozo32,*darozo64=b"},
        AppendCase{"with a folder, builtin only", "Z:\\host\\darozo32=b",
                   "Z:\\host\\darozo32=b;darozo32,darozo64,*darozo32,*darozo64=b"},
        AppendCase{"with a folder, native, then builtin only", "Z:\\host\\darozo32=n;z:\\HOST\\Darozo32.dll=builtin",
                   "Z:\\host\\darozo32=n;z:\\HOST\\Darozo32.dll=builtin;darozo32,darozo64,*darozo32,*darozo64=b"},
        AppendCase{"another module with a folder", "Z:\\host\\darozo32x=n",
                   "Z:\\host\\darozo32x=n;darozo32,darozo64,*darozo32,*darozo64=b"},
        AppendCase{"no '=': no entry", "Z:\\host\\darozo32",
                   "Z:\\host\\darozo32;darozo32,darozo64,*darozo32,*darozo64=b"}));

struct WinningCase {
    const char* what;
    const char* callers;
    const char* entry;  // as the refusal quotes it, a tab escaped
    const char* module;
    const char* order;
};

std::ostream& operator<<(std::ostream& out, const WinningCase& entry)
{
    return out << entry.what;
}

class OverridesThatWin : public ::testing::TestWithParam<WinningCase> {};

// Wine looks a DLL that lies in a folder up by its full path first: such an
// entry of the caller's decides whatever comes after it.
TEST_P(OverridesThatWin, AreNamedInTheRefusal)
{
    const auto overrides = wine::withVirtualBoard(std::string(GetParam().callers));
    ASSERT_TRUE(overrides.refusal);
    EXPECT_THAT(*overrides.refusal, HasSubstr(std::string("has the entry '") + GetParam().entry + "', which names " +
                                              GetParam().module + " with a folder"));
    EXPECT_THAT(*overrides.refusal, HasSubstr(std::string("with its load order (") + GetParam().order + ")"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OverridesThatWin,
    ::testing::Values(
        WinningCase{"native", "Z:\\host\\darozo32=n", "Z:\\host\\darozo32=n", "darozo32", "native"},
        WinningCase{"builtin, then native", "mscoree=;c:\\x\\DAROZO64.dll=b,n", "c:\\x\\DAROZO64.dll=b,n", "darozo64",
                    "builtin, then native"},
        WinningCase{"disabled", "C:\\h\\darozo32 = ", "C:\\h\\darozo32 = ", "darozo32", "disabled"},
        WinningCase{"native, then builtin, among others", "a,\tZ:\\h\\darozo64=native builtin",
                    "a,\\x09Z:\\h\\darozo64=native builtin", "darozo64", "native, then builtin"},
        WinningCase{"the last for the name, in another case", "Z:\\h\\darozo32=b;z:\\H\\Darozo32=n",
                    "z:\\H\\Darozo32=n", "darozo32", "native"},
        WinningCase{"a Unix folder", "/home/u/darozo32=n", "/home/u/darozo32=n", "darozo32", "native"},
        WinningCase{"drive C:, native", "C:\\windows\\system32\\darozo32=n", "C:\\windows\\system32\\darozo32=n",
                    "darozo32", "native"},
        // A drive letter alone is a folder too: the drive's current one.
        WinningCase{"a drive letter and no backslash", "C:darozo32=n", "C:darozo32=n", "darozo32", "native"},
        WinningCase{"drive Z: and no backslash", "z:DAROZO64.DLL=n,b", "z:DAROZO64.DLL=n,b", "darozo64",
                    "native, then builtin"}));

TEST(OverridesThatWin, AreRefusedInOneLine)
{
    EXPECT_EQ(wine::withVirtualBoard(std::string("Z:\\host\\darozo32=n")).refusal,
              "run: WINEDLLOVERRIDES has the entry 'Z:\\host\\darozo32=n', which names darozo32 with a folder: Wine "
              "looks that up before darozo's 'darozo32,darozo64,*darozo32,*darozo64=b', and with its load order "
              "(native) the host would not get the virtual board's DLL; leave the entry out for the virtual board");
}

struct ParseCase {
    const char* value;
    std::vector<std::pair<std::string, wine::LoadOrder>> expected;
};

std::ostream& operator<<(std::ostream& out, const ParseCase& entry)
{
    return out << entry.value;
}

class OverrideSyntax : public ::testing::TestWithParam<ParseCase> {};

// As Wine reads the variable: of the order only the first letter of each
// word, and no more than two of them.
TEST_P(OverrideSyntax, IsWines)
{
    std::vector<std::pair<std::string, wine::LoadOrder>> parsed;
    for (const auto& entry : wine::parseOverrides(GetParam().value))
        parsed.emplace_back(entry.name, entry.order);
    EXPECT_EQ(parsed, GetParam().expected);
}

using wine::LoadOrder;
INSTANTIATE_TEST_SUITE_P(
    Table, OverrideSyntax,
    ::testing::Values(
        ParseCase{"comdlg32=n,b;shell32,shlwapi=b",
                  {{"comdlg32", LoadOrder::nativeThenBuiltin}, {"shell32", LoadOrder::builtin},
                   {"shlwapi", LoadOrder::builtin}}},
        ParseCase{";;a=native, builtin;;b= B N ;c=", {{"a", LoadOrder::nativeThenBuiltin},
                                                     {"b", LoadOrder::builtinThenNative},
                                                     {"c", LoadOrder::disabled}}},
        ParseCase{"a=nb", {{"a", LoadOrder::native}}},
        ParseCase{"a=b,b,n", {{"a", LoadOrder::builtinThenNative}}},
        ParseCase{"a=x,d,n", {{"a", LoadOrder::native}}},
        ParseCase{"a=n=b", {{"a", LoadOrder::native}}},
        ParseCase{"x.dll.dll, y.DLL ,z.dl=b", {{"x.dll", LoadOrder::builtin}, {"y", LoadOrder::builtin},
                                              {"z.dl", LoadOrder::builtin}}},
        ParseCase{"no-equals;=b", {}}));

struct StripCase {
    const char* what;
    const char* callers;
    std::optional<std::string> expected;
};

std::ostream& operator<<(std::ostream& out, const StripCase& entry)
{
    return out << entry.what;
}

class OverridesOnTheRealBoard : public ::testing::TestWithParam<StripCase> {};

// A host on the real board gets the DLL beside it: the board's modules lose
// every "builtin only" that the tool, or anyone, gave them.
TEST_P(OverridesOnTheRealBoard, LoseTheToolsEntries)
{
    EXPECT_EQ(wine::withoutVirtualBoard(GetParam().callers), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OverridesOnTheRealBoard,
    ::testing::Values(
        StripCase{"the tool's alone", "darozo32,darozo64,*darozo32,*darozo64=b", std::nullopt},
        StripCase{"the tool's after others'", "mscoree,mshtml=;winedbg.exe=d;darozo32,darozo64,*darozo32,*darozo64=b",
                  "mscoree,mshtml=;winedbg.exe=d"},
        StripCase{"native stays", "darozo32=n", "darozo32=n"},
        StripCase{"builtin first stays", "darozo32=b,n", "darozo32=b,n"},
        StripCase{"another module of the entry stays", "comdlg32, DAROZO64.dll\t*darozo32=b", "comdlg32=b"},
        StripCase{"with a folder", "Z:\\h\\darozo32=builtin;x=n", "x=n"},
        StripCase{"with drive C:", "C:\\h\\darozo32=builtin;x=n", "x=n"},
        StripCase{"with a drive letter and no backslash", "C:darozo64=b;x=n", "x=n"},
        StripCase{"an entry without '='", "foo;darozo32=b", "foo"},
        StripCase{"empty entries", ";;a=b;;", "a=b"}));

TEST(WineDllPath, HasTheToolsFolderFirst)
{
    EXPECT_EQ(wine::withFolderFirst("/opt/d/lib/darozo32/wine", std::nullopt), "/opt/d/lib/darozo32/wine");
    EXPECT_EQ(wine::withFolderFirst("/opt/d/lib/darozo32/wine", std::string("")), "/opt/d/lib/darozo32/wine");
    EXPECT_EQ(wine::withFolderFirst("/opt/d/lib/darozo32/wine", std::string("/usr/lib/wine:/x")),
              "/opt/d/lib/darozo32/wine:/usr/lib/wine:/x");
    const auto error = refusal([] { wine::withFolderFirst("/opt/a:b/wine", std::nullopt); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Exit::noAccess);
    EXPECT_STREQ(error->what(), "run: the path '/opt/a:b/wine' holds a colon, which WINEDLLPATH cannot carry");
}

TEST(WineDllPath, OnTheRealBoardLosesTheBoardsFolders)
{
    const auto board = [](const std::filesystem::path& folder) { return folder == "/x" || folder == "/y/wine"; };
    EXPECT_EQ(wine::withoutFolders("/x:/usr/lib/wine:/y/wine", board), "/usr/lib/wine");
    EXPECT_EQ(wine::withoutFolders("/x:/y/wine", board), std::nullopt);
    EXPECT_EQ(wine::withoutFolders("", board), "");
    EXPECT_EQ(wine::withoutFolders("/a::/x", board), "/a:");
}

// The first bytes of a file: "MZ", e_lfanew at 0x3C, and there the PE
// signature and the machine.
std::vector<unsigned char> programStart(std::uint32_t header, const char* signature, std::uint16_t machine)
{
    std::vector<unsigned char> bytes(0x100, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    for (int index = 0; index < 4; ++index)
        bytes[0x3C + index] = static_cast<unsigned char>(header >> (8 * index));
    if (header + 6 <= bytes.size()) {
        std::copy(signature, signature + 4, bytes.begin() + header);
        bytes[header + 4] = static_cast<unsigned char>(machine);
        bytes[header + 5] = static_cast<unsigned char>(machine >> 8);
    }
    return bytes;
}

TEST(WindowsPrograms, AreToldByTheMachineOfTheirPEHeader)
{
    const char pe[] = "PE\0\0";
    EXPECT_EQ(wine::programWidth(programStart(0x80, pe, 0x014C)), wine::Width::win32);
    EXPECT_EQ(wine::programWidth(programStart(0x80, pe, 0x8664)), wine::Width::win64);
    EXPECT_EQ(wine::programWidth(programStart(0xFA, pe, 0x8664)), wine::Width::win64);
    EXPECT_EQ(wine::programWidth(programStart(0x80, pe, 0xAA64)), std::nullopt);     // ARM64
    EXPECT_EQ(wine::programWidth(programStart(0x80, "NE\0\0", 0x014C)), std::nullopt);
    EXPECT_EQ(wine::programWidth(programStart(0xFB, pe, 0x014C)), std::nullopt);     // past the bytes
    EXPECT_EQ(wine::programWidth(programStart(0xFFFFFFF0, pe, 0x014C)), std::nullopt);
    const unsigned char elf[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    EXPECT_EQ(wine::programWidth(elf), std::nullopt);
    EXPECT_EQ(wine::programWidth(std::span<const unsigned char>{}), std::nullopt);
}

TEST(WineLauncher, IsWineOrWine64ByName)
{
    for (const char* program : {"wine", "/usr/bin/wine", "wine64", "./wine", "/opt/wine-stable/bin/wine"})
        EXPECT_TRUE(wine::isWineLauncher(program)) << program;
    for (const char* program : {"winecfg", "wine.exe", "sh", "/usr/bin/wine/x", "Wine"})
        EXPECT_FALSE(wine::isWineLauncher(program)) << program;
}

TEST(WineStatuses, OnlyDllNotFoundAndPrivilegedInstructionAreExplained)
{
    for (const int status : {0, 1, 2, 3, 5, 52, 54, 149, 151, 255})
        EXPECT_EQ(wine::explainStatus(status, true, "/w"), std::nullopt) << status;
    EXPECT_EQ(wine::explainStatus(150, true, "/w"),
              "run: the host ended with status 150, which Wine gives for STATUS_PRIVILEGED_INSTRUCTION: it executed "
              "a port instruction, which the virtual board's DLL never does, so it ran on another darozo32.dll or "
              "darozo64.dll (such as the hardware one beside it, by a WINEDLLOVERRIDES entry set after darozo's) or "
              "does port I/O of its own; nothing reached a port");
    EXPECT_EQ(wine::explainStatus(53, false, "/opt/d/lib/darozo32/wine"),
              "run: the host ended with status 53; if Wine ran it, that is STATUS_DLL_NOT_FOUND: a DLL the host "
              "needs was not loaded; if it is darozo32.dll or darozo64.dll, Wine did not take the virtual board's "
              "from /opt/d/lib/darozo32/wine (a WINEDLLOVERRIDES entry set after darozo's?); WINEDEBUG=+loaddll "
              "shows which");
}

TEST(WineBuiltins, LieInWinesLayout)
{
    EXPECT_EQ(wine::dllBelowFolder(wine::Width::win32), std::filesystem::path("i386-windows") / "darozo32.dll");
    EXPECT_EQ(wine::dllBelowFolder(wine::Width::win64), std::filesystem::path("x86_64-windows") / "darozo64.dll");
    EXPECT_EQ(wine::moduleName(wine::Width::win32), "darozo32");
    EXPECT_EQ(wine::moduleName(wine::Width::win64), "darozo64");
}

#if !defined(_WIN32)
// Restores an environment variable as it was.
class SavedVariable {
public:
    explicit SavedVariable(const char* name) : name_(name)
    {
        if (const char* value = std::getenv(name))
            value_ = value;
    }
    ~SavedVariable()
    {
        if (value_)
            ::setenv(name_, value_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    SavedVariable(const SavedVariable&) = delete;
    SavedVariable& operator=(const SavedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> value_;
};

using RealBoardWineEnvironment = TemporaryDirectory;

// A folder of WINEDLLPATH goes if it holds a virtual DLL of either width;
// a variable left with nothing goes too.
TEST_F(RealBoardWineEnvironment, LosesTheVirtualBoardsFoldersAndEntries)
{
    const SavedVariable path(wine::dllPathVariable);
    const SavedVariable overrides(wine::overridesVariable);
    for (const auto* folder : {"a/i386-windows", "b/x86_64-windows", "c/i386-windows", "d"})
        std::filesystem::create_directories(directory / folder);
    std::ofstream(directory / "a/i386-windows/darozo32.dll") << "MZ";
    std::ofstream(directory / "b/x86_64-windows/darozo64.dll") << "MZ";
    std::ofstream(directory / "c/i386-windows/darozo64.dll") << "MZ"; // not where Wine looks for it
    const std::string top = directory.string();
    ::setenv(wine::dllPathVariable, (top + "/a:" + top + "/c:" + top + "/b:" + top + "/d").c_str(), 1);
    ::setenv(wine::overridesVariable, "darozo32,darozo64,*darozo32,*darozo64=b", 1);
    wine::prepareRealHost();
    EXPECT_STREQ(std::getenv(wine::dllPathVariable), (top + "/c:" + top + "/d").c_str());
    EXPECT_EQ(std::getenv(wine::overridesVariable), nullptr);

    ::setenv(wine::dllPathVariable, (top + "/b").c_str(), 1);
    ::setenv(wine::overridesVariable, "x=n;darozo32=b", 1);
    wine::prepareRealHost();
    EXPECT_EQ(std::getenv(wine::dllPathVariable), nullptr);
    EXPECT_STREQ(std::getenv(wine::overridesVariable), "x=n");
}

// With --trace the virtual board's folders and entries go as above, and the
// folder of the traced DLLs (the build tree's, from the tool's place) comes
// first, with the tool's entry.
TEST_F(RealBoardWineEnvironment, WithATraceGetsTheTracedDllsInPlaceOfTheVirtualOnes)
{
    if (!std::filesystem::is_directory(darozo::tool::ownExecutable().parent_path() / "../lib/darozo32/wine-traced"))
        GTEST_SKIP() << "this build made no Windows builds of the other widths";
    const SavedVariable path(wine::dllPathVariable);
    const SavedVariable overrides(wine::overridesVariable);
    std::filesystem::create_directories(directory / "a/i386-windows");
    std::ofstream(directory / "a/i386-windows/darozo32.dll") << "MZ";
    const std::string top = directory.string();
    ::setenv(wine::dllPathVariable, (top + "/a:" + top + "/d").c_str(), 1);
    ::setenv(wine::overridesVariable, "x=n;darozo32=b", 1);
    wine::prepareTracedRealHost({"true"});
    const std::string folders = std::getenv(wine::dllPathVariable);
    const auto colon = folders.find(':');
    ASSERT_NE(colon, std::string::npos) << folders;
    EXPECT_EQ(std::filesystem::path(folders.substr(0, colon)).filename(), "wine-traced") << folders;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(folders.substr(0, colon)) /
                                                 "x86_64-windows/darozo64.dll"));
    EXPECT_EQ(folders.substr(colon + 1), top + "/d");
    EXPECT_STREQ(std::getenv(wine::overridesVariable), "x=n;darozo32,darozo64,*darozo32,*darozo64=b");
}
#endif

#if defined(OWN_PORTS_HOST)
#define ELF_SEEDS TOOL_SOURCE_DIR "/../fuzz/corpus/elf_program/"
// What the reader finds in the tests' own hosts, and that it can tell
// nothing once the file is cut before its section headers or is no ELF.
std::vector<unsigned char> fileBytes(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ElfCase {
    const char* name;
    const char* path;
    std::optional<darozo::tool::ElfPortUse> expected;
};

class ElfPortUseOfAHost : public ::testing::TestWithParam<ElfCase> {};

TEST_P(ElfPortUseOfAHost, SaysWhatTheProgramImports)
{
    const auto bytes = fileBytes(GetParam().path);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(darozo::tool::elfPortUse(bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ElfPortUseOfAHost,
                         ::testing::Values(ElfCase{"own_ports", OWN_PORTS_HOST, darozo::tool::ElfPortUse{false, true}},
                                           ElfCase{"virtual", VIRTUAL_HOST, darozo::tool::ElfPortUse{true, true}},
                                           ElfCase{"environment", ENVIRONMENT_HOST,
                                                   darozo::tool::ElfPortUse{false, true}},
                                           ElfCase{"trace", TRACE_HOST, darozo::tool::ElfPortUse{true, false}},
                                           ElfCase{"a_script", TOOL_SOURCE_DIR "/tests/tool_e2e.py", std::nullopt},
                                           // The fuzzer's seeds, made by hand: a 32-bit file too.
                                           ElfCase{"seed_64", ELF_SEEDS "elf64-needs-the-library-imports-ioperm",
                                                   darozo::tool::ElfPortUse{true, true}},
                                           ElfCase{"seed_32", ELF_SEEDS "elf32-imports-iopl-no-library",
                                                   darozo::tool::ElfPortUse{false, true}},
                                           ElfCase{"seed_static", ELF_SEEDS "elf64-no-dynamic-section-tells-nothing",
                                                   std::nullopt}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ElfPortUse, ACutFileTellsNothing)
{
    auto bytes = fileBytes(OWN_PORTS_HOST);
    ASSERT_GT(bytes.size(), 0x40u);
    // The section headers lie at the end: without its last byte the file
    // has a header table that runs past it.
    bytes.pop_back();
    EXPECT_EQ(darozo::tool::elfPortUse(bytes), std::nullopt);
    bytes.resize(0x40);
    EXPECT_EQ(darozo::tool::elfPortUse(bytes), std::nullopt);
}
#endif

} // namespace
