#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
#include "board_operations.hpp"
#include "board_region.hpp"
#include "fault_trap.hpp"
#include "files.hpp"
#include "arguments.hpp"
#include "port_grant.hpp"
#include "real_board_run.hpp"
#include "tool_error.hpp"
#include "user_text.hpp"
#include "board_state_file.hpp"
#include "library.hpp"
#include "virtual_session.hpp"
#include "word_file.hpp"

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
                                   R"(--format '2\x084': the word format is 16 or 24)"}));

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

struct TextCase {
    const char* text;
    WordFormat format;
    std::vector<std::uint32_t> words;
    const char* message; // empty: accepted
};

class WordText : public ::testing::TestWithParam<TextCase> {};

TEST_P(WordText, ParsesWholeFilesOrNamesTheLineAtFault)
{
    std::vector<std::uint32_t> words;
    const auto error = refusal([&] { words = parseWordText(GetParam().text, GetParam().format, "image.txt"); });
    if (*GetParam().message == '\0') {
        ASSERT_FALSE(error) << error->what();
        EXPECT_EQ(words, GetParam().words);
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
        TextCase{"0x000000000000000000000000000000000000000000000000000000000000000000010000", w16, {},
                 "image.txt line 1: '0x000000000000000000000000000000...00000000000000000000000000010000' does not "
                 "fit a 16-bit word (largest 0xFFFF)"},
        // Rows of a dump: a word address and a colon, then hex words.
        TextCase{"3FF6: 000001 00000A\r\n3FFE: FFFFFF # last\n", w24, {1, 10, 0xFFFFFF}, ""},
        TextCase{"0000: BEEF 0000\n", w16, {0xBEEF, 0}, ""},
        TextCase{"10 0x10\n0: 10 ab\n10\n", w16, {10, 16, 16, 0xAB, 10}, ""},
        TextCase{"0000: 1\n0008: 0x10\n", w16, {},
                 "image.txt line 2: '0x10' is not a hex word (a row of a dump holds hex digits alone)"},
        TextCase{"4000: 1\n", w24, {},
                 "image.txt line 1: '4000:' is not a word address (a row of a dump starts with one, in hex, and a "
                 "colon)"},
        TextCase{"0x0000: 1\n", w24, {},
                 "image.txt line 1: '0x0000:' is not a word address (a row of a dump starts with one, in hex, and "
                 "a colon)"},
        TextCase{"0000: 10000\n", w16, {}, "image.txt line 1: '10000' does not fit a 16-bit word (largest 0xFFFF)"},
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
    EXPECT_EQ(parseWordText(dumpText(0x3FF6, words24, w24), w24, "dump.txt"), words24);
    EXPECT_EQ(parseWordText(dumpText(0, words16, w16), w16, "dump.txt"), words16);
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
class StuckBitBoard : public darozo::virt::BoardModel {
public:
    explicit StuckBitBoard(std::uint16_t badAddress) : badAddress_(badAddress) {}
    std::uint16_t read(std::uint16_t offset, darozo::virt::Width width) override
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
    darozo::virt::PortMap map;
    StuckBitBoard board(0x102);
    map.attach(board, 0x300, darozo::virt::BoardModel::registerPorts);
    const darozo::virt::FaultTrap trap(map);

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
    darozo::virt::PortMap map;
    darozo::virt::BoardModel board;
    map.attach(board, 0x280, darozo::virt::BoardModel::registerPorts);
    const darozo::virt::FaultTrap trap(map);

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
    darozo::virt::BoardModel board;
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
        WordFileCase{"text, no word", [] { return std::string("# nothing\n"); }, w24, false, 0, 0, " holds no words"}));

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

} // namespace
