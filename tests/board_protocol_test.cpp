#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "darozo32.h"
#include "transfers.hpp"
#include "virtual_ports.hpp"
#include "widened.hpp"

using darozo::virt::inWord;
using darozo::virt::outWord;
using darozo::virt::PortAccess;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

constexpr std::uint16_t base = 0x300;
constexpr std::uint16_t data = base;
constexpr std::uint16_t addressRegister = base + 2;
constexpr std::uint16_t resetRegister = base + 4;

class Board : public ScriptedPortsTest {
protected:
    void SetUp() override
    {
        ScriptedPortsTest::SetUp();
        ASSERT_EQ(VexaPortSet(base), base);
    }

    // Reads one word at `address` and forgets the conversation, leaving the
    // shadow at address + 1.
    void primeAt(std::uint16_t address)
    {
        std::int16_t word = 0;
        VexaMemoryRead16(static_cast<std::int16_t>(address), &word, 1);
        trace();
    }
};

} // namespace

// One call right after selection: the address register load, the data
// transfers in order, and the elements as stored.
struct ConversationCase {
    std::string name;
    Transfer transfer;
    std::uint16_t address;
    std::vector<std::int32_t> elements; // written, or expected back
    std::vector<std::uint16_t> delivered;
    std::vector<PortAccess> expected;
};

void PrintTo(const ConversationCase& c, std::ostream* out)
{
    *out << c.name;
}

class Conversation : public Board, public ::testing::WithParamInterface<ConversationCase> {};

TEST_P(Conversation, MakesExactlyTheseAccesses)
{
    const auto& c = GetParam();
    for (const auto word : c.delivered)
        ports.queue(data, word);
    const auto count = static_cast<std::int16_t>(c.elements.size());
    const auto result = runTransfer(c.transfer, c.address,
                                    isRead(c.transfer) ? std::vector<std::int32_t>(c.elements.size(), 0x5A5A)
                                                       : c.elements,
                                    count);
    EXPECT_THAT(trace(), ElementsAreArray(c.expected));
    if (isRead(c.transfer)) {
        EXPECT_THAT(result, ElementsAreArray(c.elements));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Conversation,
    ::testing::Values(
        ConversationCase{"read_16bit_zero_extends",
                         Transfer::read, 0x0010, {65535, 65535}, {0xFFFF, 0xFFFF},
                         {outWord(addressRegister, 0x4010), inWord(data, 0xFFFF), inWord(data, 0xFFFF)}},
        ConversationCase{"read_24bit_all_ones",
                         Transfer::read, 0x4010, {0x00FFFFFF}, {0xFFFF, 0xFFFF},
                         {outWord(addressRegister, 0x0010), inWord(data, 0xFFFF), inWord(data, 0xFFFF)}},
        ConversationCase{"read_24bit_ignores_high_byte_of_second",
                         Transfer::read, 0x4010, {0x00123456}, {0x1234, 0xAB56},
                         {outWord(addressRegister, 0x0010), inWord(data, 0x1234), inWord(data, 0xAB56)}},
        ConversationCase{"read16_24bit_keeps_low_16_bits",
                         Transfer::read16, 0x4010, {0x3456}, {0x1234, 0xAB56},
                         {outWord(addressRegister, 0x0010), inWord(data, 0x1234), inWord(data, 0xAB56)}},
        ConversationCase{"read16_16bit_as_read",
                         Transfer::read16, 0x0000, {-32768, -1, 0x7FFF}, {0x8000, 0xFFFF, 0x7FFF},
                         {outWord(addressRegister, 0x4000), inWord(data, 0x8000), inWord(data, 0xFFFF),
                          inWord(data, 0x7FFF)}},
        ConversationCase{"bit15_ignored_16bit",
                         Transfer::read, 0x8010, {0x1234}, {0x1234},
                         {outWord(addressRegister, 0x4010), inWord(data, 0x1234)}},
        ConversationCase{"bit15_ignored_24bit",
                         Transfer::read, 0xC010, {0x00ABCDEF}, {0xABCD, 0x00EF},
                         {outWord(addressRegister, 0x0010), inWord(data, 0xABCD), inWord(data, 0x00EF)}},
        ConversationCase{"highest_word_address",
                         Transfer::read16, 0x7FFF, {0x0102}, {0x0001, 0x0002},
                         {outWord(addressRegister, 0x3FFF), inWord(data, 0x0001), inWord(data, 0x0002)}},
        ConversationCase{"write_24bit",
                         Transfer::write, 0x4000, {0x00123456},
                         {},
                         {outWord(addressRegister, 0x0000), outWord(data, 0x1234), outWord(data, 0x0056)}},
        ConversationCase{"write_24bit_drops_bits_24_to_31",
                         Transfer::write, 0x4000, {-1, 0x7F000001},
                         {},
                         {outWord(addressRegister, 0x0000), outWord(data, 0xFFFF), outWord(data, 0x00FF),
                          outWord(data, 0x0000), outWord(data, 0x0001)}},
        ConversationCase{"write_16bit_low_half",
                         Transfer::write, 0x0000, {0x12345678, 0x0000FFFF},
                         {},
                         {outWord(addressRegister, 0x4000), outWord(data, 0x5678), outWord(data, 0xFFFF)}},
        ConversationCase{"write16_24bit_sign_extends_negative",
                         Transfer::write16, 0x4000, {-32768},
                         {},
                         {outWord(addressRegister, 0x0000), outWord(data, 0xFF80), outWord(data, 0x0000)}},
        ConversationCase{"write16_24bit_positive",
                         Transfer::write16, 0x4000, {0x1234, 0x7FFF},
                         {},
                         {outWord(addressRegister, 0x0000), outWord(data, 0x0012), outWord(data, 0x0034),
                          outWord(data, 0x007F), outWord(data, 0x00FF)}},
        ConversationCase{"write16_24bit_minus_one",
                         Transfer::write16, 0x4000, {-1},
                         {},
                         {outWord(addressRegister, 0x0000), outWord(data, 0xFFFF), outWord(data, 0x00FF)}},
        ConversationCase{"write16_16bit_as_given",
                         Transfer::write16, 0x0123, {-32768, 1},
                         {},
                         {outWord(addressRegister, 0x4123), outWord(data, 0x8000), outWord(data, 0x0001)}}),
    [](const auto& test) { return test.param.name; });

// A region streamed in several calls pays for the address register once.
struct StreamCase {
    Transfer transfer;
    bool wide;
};

class Streaming : public Board, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streaming, LoadsTheAddressRegisterOnlyOnTheFirstCall)
{
    const auto [transfer, wide] = GetParam();
    const std::uint16_t flag = wide ? 0x4000 : 0;
    const std::uint16_t words = wide ? 2 : 1;
    ports.setDefault(data, 0x0042);
    std::vector<std::int32_t> elements(7, 0x21);

    runTransfer(transfer, static_cast<std::uint16_t>(flag | 0x0100), elements, 3);
    runTransfer(transfer, static_cast<std::uint16_t>(flag | 0x0103), elements, 4);
    runTransfer(transfer, static_cast<std::uint16_t>(flag | 0x0107), elements, 0);

    const auto accesses = trace();
    ASSERT_EQ(accesses.size(), 1u + 7u * words);
    EXPECT_EQ(accesses.front(), outWord(addressRegister, static_cast<std::uint16_t>(0x0100 | (wide ? 0 : 0x4000))));
    for (std::size_t i = 1; i < accesses.size(); ++i)
        EXPECT_EQ(accesses[i].port, data) << "access " << i;
}

INSTANTIATE_TEST_SUITE_P(AllTransfers, Streaming,
                         ::testing::Values(StreamCase{Transfer::read, false}, StreamCase{Transfer::read, true},
                                           StreamCase{Transfer::read16, false}, StreamCase{Transfer::read16, true},
                                           StreamCase{Transfer::write, false}, StreamCase{Transfer::write, true},
                                           StreamCase{Transfer::write16, false}, StreamCase{Transfer::write16, true}));

TEST_F(Board, CountZeroOrNegativeOnlyLoadsTheAddressRegister)
{
    for (const std::int16_t count : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{-32768}}) {
        SCOPED_TRACE(count);
        VexaPortSet(base);
        std::int32_t element = 7;
        VexaMemoryRead(0x0010, &element, count);
        EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4010)));
        VexaMemoryWrite(0x0010, &element, count);
        EXPECT_THAT(trace(), IsEmpty());
        EXPECT_EQ(element, 7);
    }
}

TEST_F(Board, NullBufferMovesNothingButStillLoadsTheAddressRegister)
{
    VexaMemoryRead(0x0010, nullptr, 5);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4010)));
    VexaMemoryRead16(0x0010, nullptr, 5);
    VexaMemoryWrite(0x0010, nullptr, 32767);
    VexaMemoryWrite16(0x0010, nullptr, 1);
    EXPECT_THAT(trace(), IsEmpty());
    // The shadow did not step: the next call at the same address needs no load.
    std::int16_t word = 0;
    VexaMemoryRead16(0x0010, &word, 1);
    EXPECT_THAT(trace(), ElementsAre(inWord(data, 0xFFFF)));
}

TEST_F(Board, SelectingTheSameBaseAgainForcesAnAddressLoad)
{
    primeAt(0x0020);
    EXPECT_EQ(VexaPortSet(base), base);
    std::int16_t word = 0;
    VexaMemoryRead16(0x0021, &word, 1);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4021), inWord(data, 0xFFFF)));
}

TEST_F(Board, ShadowCarriesFromA24BitEndIntoThe16BitFormat)
{
    std::int32_t element = 0;
    VexaMemoryRead(0x7FFF, &element, 1); // 24-bit word at 0x3FFF: the shadow becomes 0x4000
    trace();
    std::int16_t word = 0;
    VexaMemoryRead16(0x0000, &word, 1);
    EXPECT_THAT(trace(), ElementsAre(inWord(data, 0xFFFF)));
}

TEST_F(Board, ShadowPastThe16BitEndMatchesNoAddress)
{
    primeAt(0x3FFF); // the shadow becomes 0x8000
    std::int16_t word = 0;
    VexaMemoryRead16(0x0000, &word, 1);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4000), inWord(data, 0xFFFF)));
    primeAt(0x3FFF);
    VexaMemoryRead16(static_cast<std::int16_t>(0x8000), &word, 1); // bit 15 never reaches R
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4000), inWord(data, 0xFFFF)));
}

TEST_F(Board, TransferRunsPastTheEndOfMemoryUnchecked)
{
    std::vector<std::int16_t> words(3);
    VexaMemoryRead16(0x3FFE, words.data(), 3);
    EXPECT_EQ(trace().size(), 4u);
    // The shadow counted on to 0x8001, which no address register value equals.
    VexaMemoryRead16(0x0001, words.data(), 1);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4001), inWord(data, 0xFFFF)));
}

TEST_F(Board, HostWritesToTheAddressRegisterBypassTheShadow)
{
    primeAt(0x0010); // the shadow holds 0x4011
    VexaOutpw(addressRegister, 0x4200);
    std::int16_t word = 0;
    VexaMemoryRead16(0x0011, &word, 1);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4200), inWord(data, 0xFFFF)));
}

TEST_F(Board, RawPortCallsLeaveTheSelectionAlone)
{
    primeAt(0x0010);
    ports.queue(0x300, std::uint16_t{0x12});
    VexaInpb(0x300);
    VexaInpw(0x302);
    VexaOutpb(0x304, 1);
    VexaOutpw(0x200, 2);
    VexaIoVersion();
    trace();
    std::int16_t word = 0;
    VexaMemoryRead16(0x0011, &word, 1);
    EXPECT_THAT(trace(), ElementsAre(inWord(data, 0xFFFF)));
}

TEST_F(Board, ResetWritesZeroToTheResetRegisterOnce)
{
    primeAt(0x0010);
    VexaReset();
    EXPECT_THAT(trace(), ElementsAre(outWord(resetRegister, 0)));
    VexaReset();
    EXPECT_THAT(trace(), IsEmpty());
}

TEST_F(Board, AfterResetTransfersDoNothingUntilSelectedAgain)
{
    VexaReset();
    trace();
    std::array<std::int32_t, 2> buffer{11, 22};
    std::array<std::int16_t, 2> narrow{33, 44};
    VexaMemoryRead(0x4010, buffer.data(), 2);
    VexaMemoryRead16(0x0010, narrow.data(), 2);
    VexaMemoryWrite(0x4010, buffer.data(), 2);
    VexaMemoryWrite16(0x0010, narrow.data(), 2);
    EXPECT_THAT(trace(), IsEmpty());
    EXPECT_THAT(buffer, ElementsAre(11, 22));
    EXPECT_THAT(narrow, ElementsAre(33, 44));

    VexaPortSet(base);
    VexaMemoryRead16(0x0010, narrow.data(), 1);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4010), inWord(data, 0xFFFF)));
}

TEST_F(Board, ResetKeepsTheShadowUntilTheNextSelection)
{
    primeAt(0x0010); // shadow 0x4011
    VexaReset();
    VexaPortSet(base);
    trace();
    std::int16_t word = 0;
    VexaMemoryRead16(0x0011, &word, 1);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4011), inWord(data, 0xFFFF)));
}

struct SelectionCase {
    std::uint16_t base;
    bool selects;
};

class Selection : public ScriptedPortsTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(Selection, StrictBoundsOnTheSignedBase)
{
    const auto [candidate, selects] = GetParam();
    const auto signedBase = static_cast<std::int16_t>(candidate);
    EXPECT_EQ(VexaPortSet(signedBase), signedBase);
    EXPECT_THAT(trace(), IsEmpty());
    std::int16_t word = 0x77;
    VexaMemoryRead16(0x0000, &word, 1);
    if (selects) {
        EXPECT_THAT(trace(), ElementsAre(outWord(static_cast<std::uint16_t>(candidate + 2), 0x4000),
                                         inWord(candidate, 0xFFFF)));
        VexaReset();
        EXPECT_THAT(trace(), ElementsAre(outWord(static_cast<std::uint16_t>(candidate + 4), 0)));
    } else {
        EXPECT_THAT(trace(), IsEmpty());
        EXPECT_EQ(word, 0x77);
        VexaReset();
        EXPECT_THAT(trace(), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, Selection,
                         ::testing::Values(SelectionCase{0x0000, false}, SelectionCase{0x00FF, false},
                                           SelectionCase{0x0100, false}, SelectionCase{0x0101, true},
                                           SelectionCase{0x0300, true}, SelectionCase{0x7FFE, true},
                                           SelectionCase{0x7FFF, true}, SelectionCase{0x8000, false},
                                           SelectionCase{0x8001, false}, SelectionCase{0xFFFF, false}));

// Nothing past `count` may be touched, and a call that moves nothing leaves
// the whole buffer as it was.
using GuardCase = std::tuple<Transfer, std::uint16_t, std::int16_t, bool>;

class Guards : public ScriptedPortsTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(Guards, NoElementBeyondCountIsWritten)
{
    const auto [transfer, address, count, selected] = GetParam();
    VexaPortSet(selected ? base : 0x100);
    ports.setDefault(data, 0x0101);
    constexpr std::int32_t guard = 0x3C3C;
    const std::size_t moved = count > 0 && selected ? static_cast<std::size_t>(count) : 0;
    const std::vector<std::int32_t> before(moved + 4, guard);
    const auto after = runTransfer(transfer, address, before, count);
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (i >= moved || !isRead(transfer)) {
            EXPECT_EQ(after[i], guard) << "element " << i;
        } else {
            EXPECT_NE(after[i], guard) << "element " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllTransfers, Guards,
                         ::testing::Combine(::testing::Values(Transfer::read, Transfer::read16, Transfer::write,
                                                              Transfer::write16),
                                            ::testing::Values(std::uint16_t{0x0010}, std::uint16_t{0x4010}),
                                            ::testing::Values(std::int16_t{-1}, std::int16_t{0}, std::int16_t{1},
                                                              std::int16_t{5}),
                                            ::testing::Bool()));

TEST_F(Board, ArgumentsUseTheirLow16Bits)
{
    using WidePortSet = std::int16_t(DAROZO32_CALL*)(std::uint32_t);
    using WideRead16 = void(DAROZO32_CALL*)(std::uint32_t, std::int16_t*, std::uint32_t);
    using WideWrite = void(DAROZO32_CALL*)(std::uint32_t, const std::int32_t*, std::uint32_t);
    const auto portSet = widened<WidePortSet>(&VexaPortSet);
    const auto read16 = widened<WideRead16>(&VexaMemoryRead16);
    const auto write = widened<WideWrite>(&VexaMemoryWrite);

    EXPECT_EQ(portSet(0xBEEF0280u), 0x280);
    std::array<std::int16_t, 3> words{};
    ports.queue(0x280, {0x1111, 0x2222});
    read16(0xFFFF0010u, words.data(), 0x7FFF0002u);
    const std::array<std::int32_t, 1> element{0x00ABCDEF};
    write(0x0001C020u, element.data(), 0xFFFF0001u);
    EXPECT_THAT(trace(), ElementsAre(outWord(0x282, 0x4010), inWord(0x280, 0x1111), inWord(0x280, 0x2222),
                                     outWord(0x282, 0x0020), outWord(0x280, 0xABCD), outWord(0x280, 0x00EF)));
    EXPECT_THAT(words, ElementsAre(0x1111, 0x2222, 0));
}
