/*
 * Pins down which port accesses the library makes, in which order and with which values. Scripted
 * ports answer reads with queued or default words and record each access; trace() hands over the
 * record and empties it, so each check sees only what happened since the last one. Much of it
 * concerns the shadow, the library's copy of the address register: it steps with each element, and
 * a call whose register value equals it skips the load. Bit 14 of a word address chooses the
 * format and reaches the register inverted, so 0x0010 loads 0x4010. Selecting a base drops the
 * shadow, and a reset deselects the board.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "darozo32.h"
#include "guarded_buffer.hpp"
#include "scripted_ports_test.hpp"
#include "transfers.hpp"
#include "widened.hpp"

using darozo::portio::inByte;
using darozo::portio::inWord;
using darozo::portio::outByte;
using darozo::portio::outWord;
using darozo::portio::PortAccess;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

constexpr std::uint16_t base = 0x300;
// Each access here moves one 16-bit word: one per element in the 16-bit format, two in the 24-bit
// format.
constexpr std::uint16_t data = base;
constexpr std::uint16_t addressRegister = base + 2;
constexpr std::uint16_t resetRegister = base + 4;

class Board : public ScriptedPortsTest {
protected:
    // The selection leaves no valid shadow behind, so the first transfer of each test starts with
    // an address register load.
    void SetUp() override
    {
        ScriptedPortsTest::SetUp();
        ASSERT_EQ(VexaPortSet(base), base);
    }
    void TearDown() override
    {
        // The library's selection outlives the fixture object, and base 0 lies outside the range
        // that selects, so this leaves no board selected for the next test.
        VexaPortSet(0);
        ScriptedPortsTest::TearDown();
    }

    // Reads one word at `address` and forgets the conversation, leaving the
    // shadow at address + 1.
    void primeAt(std::uint16_t address)
    {
        std::int16_t word = 0;
        VexaMemoryRead16(static_cast<std::int16_t>(address), &word, 1);
        // The result is thrown away on purpose: taking the trace empties it, and the test's own
        // check starts from nothing.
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
    // What the data register answers, in order. Empty for writes, which read nothing from the
    // board.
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
    // The answers must be queued before the call, since the transfer takes them as it goes.
    for (const auto word : c.delivered)
        ports.queue(data, word);
    const auto count = static_cast<std::int16_t>(c.elements.size());
    // A read starts with a buffer of 0x5A5A, a value no case expects back, so an element that was
    // never stored is noticed.
    const auto result = runTransfer(c.transfer, c.address,
                                    isRead(c.transfer) ? std::vector<std::int32_t>(c.elements.size(), 0x5A5A)
                                                       : c.elements,
                                    count);
    EXPECT_THAT(trace(), ElementsAreArray(c.expected));
    // Reads fill the buffer with these elements; writes leave it as given.
    EXPECT_THAT(result, ElementsAreArray(c.elements));
}

// A 24-bit word is sent as its upper 16 bits and then its low byte. Reading 0x1234 and 0xAB56
// gives 0x123456, with 0xAB dropped. For write16, -32768 is first extended to 0xFF8000 and goes
// out as 0xFF80 and 0x0000, and 0x1234 goes out as 0x0012 and 0x0034. In the 16-bit format an
// element is a single word, and a write drops its upper half.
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

// Every combination of bits 14 and 15 at the ends of the word address range,
// with every transfer: bit 14 chooses the format, bit 15 is ignored.
enum class Format { sixteenBit, twentyFourBit };

struct AddressBitsRow {
    std::uint16_t address;
    std::uint16_t registerValue;
    Format format;
};

// The register value is the address without bit 15 and with bit 14 flipped. 0xBFFF becomes 0x3FFF
// and then 0x7FFF, in 16-bit words; 0xC001 becomes 0x4001 and then 0x0001, in 24-bit words.
constexpr AddressBitsRow addressBitsRows[] = {
    {0x0000, 0x4000, Format::sixteenBit},    {0x0001, 0x4001, Format::sixteenBit},
    {0x3FFE, 0x7FFE, Format::sixteenBit},    {0x3FFF, 0x7FFF, Format::sixteenBit},
    {0x4000, 0x0000, Format::twentyFourBit}, {0x4001, 0x0001, Format::twentyFourBit},
    {0x7FFE, 0x3FFE, Format::twentyFourBit}, {0x7FFF, 0x3FFF, Format::twentyFourBit},
    {0x8000, 0x4000, Format::sixteenBit},    {0x8001, 0x4001, Format::sixteenBit},
    {0xBFFE, 0x7FFE, Format::sixteenBit},    {0xBFFF, 0x7FFF, Format::sixteenBit},
    {0xC000, 0x0000, Format::twentyFourBit}, {0xC001, 0x0001, Format::twentyFourBit},
    {0xFFFE, 0x3FFE, Format::twentyFourBit}, {0xFFFF, 0x3FFF, Format::twentyFourBit},
};

// Two elements in each transfer and format: the elements (written, or read
// back) and the data register's words for them.
struct TwoElements {
    std::vector<std::int32_t> elements;
    std::vector<std::uint16_t> words;
};

// The second element has its top bit set in the formats, to tell sign extension from zero
// extension. The word 0xAB56 read in the 16-bit format is 0xAB56 through read, but 43862 - 65536 =
// -21674 through read16.
TwoElements twoElements(Transfer transfer, Format format)
{
    const bool wide = format == Format::twentyFourBit;
    switch (transfer) {
    case Transfer::read:
        return wide ? TwoElements{{0x123456, 0xFFFFFF}, {0x1234, 0xAB56, 0xFFFF, 0xFFFF}}
                    : TwoElements{{0x1234, 0xAB56}, {0x1234, 0xAB56}};
    case Transfer::read16:
        return wide ? TwoElements{{0x3456, -1}, {0x1234, 0xAB56, 0xFFFF, 0xFFFF}}
                    : TwoElements{{0x1234, -21674}, {0x1234, 0xAB56}};
    case Transfer::write:
        return wide ? TwoElements{{0x00123456, -1}, {0x1234, 0x0056, 0xFFFF, 0x00FF}}
                    : TwoElements{{0x00123456, -1}, {0x3456, 0xFFFF}};
    case Transfer::write16:
        return wide ? TwoElements{{0x1234, -1}, {0x0012, 0x0034, 0xFFFF, 0x00FF}}
                    : TwoElements{{0x1234, -1}, {0x1234, 0xFFFF}};
    }
    return {};
}

// Builds a conversation for each transfer at each row: the expected accesses are the register load
// followed by the words of both elements, as inputs for a read and as outputs for a write.
std::vector<ConversationCase> addressBitsCases()
{
    // Indexed by the numeric value of Transfer, so the order must follow that of the enumerators.
    constexpr const char* names[] = {"read", "read16", "write", "write16"};
    std::vector<ConversationCase> cases;
    for (const Transfer transfer : allTransfers) {
        for (const auto& row : addressBitsRows) {
            const auto two = twoElements(transfer, row.format);
            // The longest name, such as write16_at_FFFF, takes 15 characters and the terminator,
            // so it fits.
            char name[24];
            std::snprintf(name, sizeof name, "%s_at_%04X", names[static_cast<int>(transfer)], row.address);
            ConversationCase c{name, transfer, row.address, two.elements, {}, {outWord(addressRegister, row.registerValue)}};
            if (isRead(transfer))
                c.delivered = two.words;
            for (const std::uint16_t word : two.words)
                c.expected.push_back(isRead(transfer) ? inWord(data, word) : outWord(data, word));
            cases.push_back(c);
        }
    }
    return cases;
}

// A second instantiation of the Conversation suite; its own prefix keeps these test names apart
// from those of the first table.
INSTANTIATE_TEST_SUITE_P(AddressBits, Conversation, ::testing::ValuesIn(addressBitsCases()),
                         [](const auto& test) { return test.param.name; });

// A region streamed in several calls pays for the address register once.
struct StreamCase {
    Transfer transfer;
    std::uint16_t region;         // a region's first word address
    std::uint16_t regionRegister; // and the address register value for it
    std::uint16_t memory;         // word 0 of the memory in the same format
    std::uint16_t memoryRegister;
    std::size_t wordsPerElement;
};

class Streaming : public Board, public ::testing::WithParamInterface<StreamCase> {};

// Calls of 3, 4 and 0 elements each begin where the one before ended. After the first load the
// shadow matches each time, even for the call that moves nothing.
TEST_P(Streaming, LoadsTheAddressRegisterOnlyOnTheFirstCall)
{
    const auto& c = GetParam();
    ports.setDefault(data, 0x0042);
    std::vector<std::int32_t> elements(7, 0x21);

    runTransfer(c.transfer, c.region, elements, 3);
    // The buffer is passed from its start again, since only the word address has to continue.
    runTransfer(c.transfer, static_cast<std::uint16_t>(c.region + 3), elements, 4);
    runTransfer(c.transfer, static_cast<std::uint16_t>(c.region + 7), elements, 0);

    const auto accesses = trace();
    // One load and the data: 8 accesses in the 16-bit format, 15 in the 24-bit format. A second
    // load would change the count.
    ASSERT_EQ(accesses.size(), 1u + 7u * c.wordsPerElement);
    EXPECT_EQ(accesses.front(), outWord(addressRegister, c.regionRegister));
    for (std::size_t i = 1; i < accesses.size(); ++i)
        EXPECT_EQ(accesses[i].port, data) << "access " << i;
}

// The whole 16K-word memory in 64 calls of 256 words, three times over: one
// address register load per pass, one or two data accesses per word, nothing
// else.
TEST_P(Streaming, WholeMemoryLoadsTheAddressRegisterOncePerPass)
{
    const auto& c = GetParam();
    constexpr std::size_t memoryWords = 0x4000;
    constexpr std::int16_t wordsPerCall = 256;
    ports.setDefault(data, 0x0042);
    const std::vector<std::int32_t> elements(wordsPerCall, 0x21);
    // A new pass needs a new load because the shadow has run past the end. In 16-bit words it
    // stands at 0x4000 + 0x4000 = 0x8000, not at 0x4000. In 24-bit words it stands at 0x4000, not
    // at 0x0000.
    for (int pass = 1; pass <= 3; ++pass) {
        SCOPED_TRACE(pass);
        for (std::size_t first = 0; first < memoryWords; first += wordsPerCall)
            runTransfer(c.transfer, static_cast<std::uint16_t>(c.memory + first), elements, wordsPerCall);
        const auto accesses = trace();
        // 16385 accesses for one word per element and 32769 for two. The size is asserted before
        // the front is read and the rest counted.
        ASSERT_EQ(accesses.size(), 1 + memoryWords * c.wordsPerElement);
        EXPECT_EQ(accesses.front(), outWord(addressRegister, c.memoryRegister));
        EXPECT_EQ(std::count_if(accesses.begin() + 1, accesses.end(),
                                [](const PortAccess& access) { return access.port == data; }),
                  static_cast<std::ptrdiff_t>(memoryWords * c.wordsPerElement));
    }
}

INSTANTIATE_TEST_SUITE_P(AllTransfers, Streaming,
                         ::testing::Values(StreamCase{Transfer::read, 0x0100, 0x4100, 0x0000, 0x4000, 1},
                                           StreamCase{Transfer::read, 0x4100, 0x0100, 0x4000, 0x0000, 2},
                                           StreamCase{Transfer::read16, 0x0100, 0x4100, 0x0000, 0x4000, 1},
                                           StreamCase{Transfer::read16, 0x4100, 0x0100, 0x4000, 0x0000, 2},
                                           StreamCase{Transfer::write, 0x0100, 0x4100, 0x0000, 0x4000, 1},
                                           StreamCase{Transfer::write, 0x4100, 0x0100, 0x4000, 0x0000, 2},
                                           StreamCase{Transfer::write16, 0x0100, 0x4100, 0x0000, 0x4000, 1},
                                           StreamCase{Transfer::write16, 0x4100, 0x0100, 0x4000, 0x0000, 2}));

// A transfer that only loads the address register: every transfer, at each
// address (with the register value it gives), with each count.
struct AddressOnlyCase {
    Transfer transfer;
    std::uint16_t address;
    std::uint16_t registerValue;
    std::int16_t count;
};

// The address is shown in hexadecimal, and the stream is set back to decimal for the count, as
// std::hex stays in force until changed.
std::ostream& operator<<(std::ostream& out, const AddressOnlyCase& c)
{
    return out << c.transfer << "(0x" << std::hex << c.address << ", " << std::dec << c.count << ")";
}

struct AddressRow {
    std::uint16_t address;
    std::uint16_t registerValue;
};

// Gives every combination of transfer, address and count. Each address carries its expected
// register value, so that value stays the same whatever the count.
std::vector<AddressOnlyCase> addressOnlyCases(std::initializer_list<AddressRow> addresses,
                                              std::initializer_list<std::int16_t> counts)
{
    std::vector<AddressOnlyCase> cases;
    for (const Transfer transfer : allTransfers)
        for (const auto& row : addresses)
            for (const std::int16_t count : counts)
                cases.push_back({transfer, row.address, row.registerValue, count});
    return cases;
}

// A count of zero or below, from the most negative, with a real buffer: the
// address register is loaded and nothing else happens; the buffer, guarded
// on both sides, stays as it was, and the shadow does not move.
class NonPositiveCount : public Board, public ::testing::WithParamInterface<AddressOnlyCase> {};

TEST_P(NonPositiveCount, OnlyLoadsTheAddressRegister)
{
    const auto& c = GetParam();
    bool intact = false;
    // The count handed to the library differs from the four elements really there, and intact
    // reports whether the guards on both sides survived.
    const auto elements = guardedTransfer(c.transfer, c.address, 0x5A5A, 4, c.count, intact);
    EXPECT_TRUE(intact);
    EXPECT_THAT(elements, ElementsAre(0x5A5A, 0x5A5A, 0x5A5A, 0x5A5A));
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, c.registerValue)));
    // The same call once more shows the shadow unmoved: had it stepped, or gone back by a negative
    // count, the register would be loaded again.
    guardedTransfer(c.transfer, c.address, 0x5A5A, 4, c.count, intact);
    EXPECT_THAT(trace(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, NonPositiveCount,
                         ::testing::ValuesIn(addressOnlyCases({{0x0010, 0x4010}, {0x4123, 0x0123}},
                                                              {-32768, -32767, -2, -1, 0})));

// A null buffer, with counts from the most negative to the largest: the
// address register is loaded, nothing moves, and the shadow does not step.
class NullBuffer : public Board, public ::testing::WithParamInterface<AddressOnlyCase> {};

TEST_P(NullBuffer, LoadsTheAddressRegisterAndMovesNothing)
{
    const auto& c = GetParam();
    // A positive count makes no difference without a buffer, so even 32767 ends after the load.
    nullBufferTransfer(c.transfer, c.address, c.count);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, c.registerValue)));
    // Nothing moved, so the copy of the register still equals it.
    nullBufferTransfer(c.transfer, c.address, c.count);
    EXPECT_THAT(trace(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, NullBuffer,
                         ::testing::ValuesIn(addressOnlyCases({{0x0010, 0x4010}, {0x4010, 0x0010}},
                                                              {-32768, -1, 0, 1, 2, 32767})));

TEST_F(Board, NullBufferMovesNothingButStillLoadsTheAddressRegister)
{
    VexaMemoryRead(0x0010, nullptr, 5);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4010)));
    // The other three transfer functions follow at the same address without a load, which shows
    // that all four share one shadow.
    VexaMemoryRead16(0x0010, nullptr, 5);
    VexaMemoryWrite(0x0010, nullptr, 32767);
    VexaMemoryWrite16(0x0010, nullptr, 1);
    EXPECT_THAT(trace(), IsEmpty());
    // The shadow did not step: the next call at the same address needs no load.
    std::int16_t word = 0;
    VexaMemoryRead16(0x0010, &word, 1);
    // The ports answer 0xFFFF where nothing was queued and no default was set.
    EXPECT_THAT(trace(), ElementsAre(inWord(data, 0xFFFF)));
}

// The largest count, 32767, on a buffer of exactly 32767 elements between
// guards: exactly that many elements move, and the shadow ends where the
// board's address register does.
struct LargestCountCase {
    Transfer transfer;
    std::uint16_t address;
    std::uint16_t registerValue;
    std::int32_t fill;                // the elements written (reads: what the buffer held)
    std::vector<std::uint16_t> words; // the data register's words for one element
    std::int32_t element;             // each element after the call
    // Tells whether the shadow ended anywhere but 0x7FFF, as it cannot be read directly and shows
    // only in whether a load follows.
    bool probeLoads;                  // a call at 0x3FFF (register 0x7FFF) afterwards loads the register
};

std::ostream& operator<<(std::ostream& out, const LargestCountCase& c)
{
    return out << c.transfer << " at 0x" << std::hex << c.address;
}

class LargestCount : public Board, public ::testing::WithParamInterface<LargestCountCase> {};

// Fills exactly the largest signed 16-bit count, where a counter or index that overflowed would
// stop early, run on or touch a guard.
TEST_P(LargestCount, MovesExactlyThatManyWordsAndStaysInTheBuffer)
{
    const auto& c = GetParam();
    constexpr std::int16_t count = 32767;
    // Two-word elements need their words in turn, so 32767 pairs are queued. With a single word, a
    // default answer does for the whole call.
    if (isRead(c.transfer)) {
        // The data register answers every input with the same word, or alternates two.
        if (c.words.size() == 1)
            ports.setDefault(data, c.words[0]);
        else
            for (int i = 0; i < count; ++i)
                ports.queue(data, {c.words[0], c.words[1]});
    }
    bool intact = false;
    const auto elements = guardedTransfer(c.transfer, c.address, c.fill, count, count, intact);
    EXPECT_TRUE(intact);
    EXPECT_EQ(std::count(elements.begin(), elements.end(), c.element), count);

    // One load and then the element's words 32767 times, which makes 32768 or 65535 accesses.
    std::vector<PortAccess> expected{outWord(addressRegister, c.registerValue)};
    for (int i = 0; i < count; ++i)
        for (const std::uint16_t word : c.words)
            expected.push_back(isRead(c.transfer) ? inWord(data, word) : outWord(data, word));
    const auto actual = trace();
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected);

    // Moves nothing and asks only for register value 0x7FFF, so the trace after it shows whether
    // the shadow already held that value.
    VexaMemoryRead16(0x3FFF, nullptr, 0);
    if (c.probeLoads)
        EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x7FFF)));
    else
        EXPECT_THAT(trace(), IsEmpty());
}

// 16-bit words from 0x0000: the copy ends at 0x4000 + 0x7FFF = 0xBFFF, which no
// address register value equals. 24-bit words from 0x0000 (register 0x0000)
// end at 0x7FFF, the register value of 16-bit word address 0x3FFF.
INSTANTIATE_TEST_SUITE_P(
    Table, LargestCount,
    ::testing::Values(LargestCountCase{Transfer::read, 0x0000, 0x4000, 0, {0x8001}, 0x8001, true},
                      LargestCountCase{Transfer::read16, 0x0000, 0x4000, 0, {0x8001}, -32767, true},
                      LargestCountCase{Transfer::read, 0x4000, 0x0000, 0, {0x1234, 0xAB56}, 0x123456, false},
                      LargestCountCase{Transfer::read16, 0x4000, 0x0000, 0, {0x1234, 0xAB56}, 0x3456, false},
                      LargestCountCase{Transfer::write, 0x0000, 0x4000, 0x7F123456, {0x3456}, 0x7F123456, true},
                      LargestCountCase{Transfer::write16, 0x8000, 0x4000, -2, {0xFFFE}, -2, true},
                      LargestCountCase{Transfer::write, 0xC000, 0x0000, 0x7F123456, {0x1234, 0x0056}, 0x7F123456,
                                       false},
                      LargestCountCase{Transfer::write16, 0x4000, 0x0000, -2, {0xFFFF, 0x00FE}, -2, false}));

TEST_F(Board, SelectingTheSameBaseAgainForcesAnAddressLoad)
{
    // Leaves the shadow at 0x4021, just what the read below needs. Without the new selection that
    // read would make no load.
    primeAt(0x0020);
    EXPECT_EQ(VexaPortSet(base), base);
    std::int16_t word = 0;
    VexaMemoryRead16(0x0021, &word, 1);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4021), inWord(data, 0xFFFF)));
}

// The comparison is on the full register value, format bit included. The 16-bit word 0 needs
// 0x4000, which is where the shadow has arrived, so the formats meet without a load.
TEST_F(Board, ShadowCarriesFromA24BitEndIntoThe16BitFormat)
{
    std::int32_t element = 0;
    VexaMemoryRead(0x7FFF, &element, 1); // 24-bit word at 0x3FFF: the shadow becomes 0x4000
    trace();
    std::int16_t word = 0;
    VexaMemoryRead16(0x0000, &word, 1);
    EXPECT_THAT(trace(), ElementsAre(inWord(data, 0xFFFF)));
}

// Register values keep bit 15 clear, so a shadow of 0x8000 cannot match one. Asking for address
// 0x8000 gives register value 0x4000, and the load happens there too.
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
    // Words 0x3FFE and 0x3FFF are the last two of the memory, yet the third is transferred as
    // well: one load and three data accesses. The caller has to keep a transfer inside the memory.
    VexaMemoryRead16(0x3FFE, words.data(), 3);
    EXPECT_EQ(trace().size(), 4u);
    // The shadow counted on to 0x8001, which no address register value equals.
    VexaMemoryRead16(0x0001, words.data(), 1);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4001), inWord(data, 0xFFFF)));
}

TEST_F(Board, HostWritesToTheAddressRegisterBypassTheShadow)
{
    primeAt(0x0010); // the shadow holds 0x4011
    // A raw output does not update the shadow. The read that follows finds its 0x4011 there and
    // skips the load, although the register was last given 0x4200. After such a write, only a new
    // selection or an address that does not match brings a load.
    VexaOutpw(addressRegister, 0x4200);
    std::int16_t word = 0;
    VexaMemoryRead16(0x0011, &word, 1);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4200), inWord(data, 0xFFFF)));
}

// Raw port calls on the board's own registers and at both ends of the port
// range: one access each, exactly where asked, and the board's state
// untouched, even by a word the host writes to the address register.
TEST_F(Board, RawPortCallsLeaveTheSelectionAlone)
{
    primeAt(0x0010); // the shadow holds 0x4011
    ports.queue(data, std::uint16_t{0x12});
    // Taken in order: the byte input gets 0x00AB and the word input after it gets 0x1234.
    ports.queue(0x0000, {0x00AB, 0x1234});
    ports.queue(0xFFFF, {0x00CD, 0x8765});
    EXPECT_EQ(VexaInpb(data), 0x12);
    // Input words come back as signed 16-bit values, so the unscripted answer 0xFFFF is -1.
    EXPECT_EQ(VexaInpw(addressRegister), -1);
    EXPECT_EQ(VexaOutpb(resetRegister, 1), 1);
    EXPECT_EQ(VexaOutpw(0x200, 2), 2);
    // Makes no port access: the expected trace has nothing between the outputs to 0x200 and the
    // input from 0x0000.
    EXPECT_EQ(VexaIoVersion(), 3);
    // Input bytes come back signed: 0xAB is 171 - 256 = -85, and 0xCD further down is 205 - 256 =
    // -51.
    EXPECT_EQ(VexaInpb(0x0000), -85);
    EXPECT_EQ(VexaInpw(0x0000), 0x1234);
    EXPECT_EQ(VexaInpb(0xFFFF), -51);
    EXPECT_EQ(VexaInpw(0xFFFF), -30875);
    // A byte output returns what was sent, its low 8 bits without a sign: -1 gives 255 and
    // 0x7FFFFF80 gives 0x80. A word output returns a signed value, so -1 stays -1.
    EXPECT_EQ(VexaOutpb(0x0000, -1), 255);
    EXPECT_EQ(VexaOutpb(0xFFFF, 0x7FFFFF80), 0x80);
    EXPECT_EQ(VexaOutpw(0x0000, -32768), -32768);
    EXPECT_EQ(VexaOutpw(0xFFFF, -1), -1);
    EXPECT_EQ(VexaOutpw(addressRegister, 0x0777), 0x0777);
    EXPECT_THAT(trace(), ElementsAre(inByte(data, 0x12), inWord(addressRegister, 0xFFFF), outByte(resetRegister, 1),
                                     outWord(0x200, 2), inByte(0x0000, 0xAB), inWord(0x0000, 0x1234),
                                     inByte(0xFFFF, 0xCD), inWord(0xFFFF, 0x8765), outByte(0x0000, 0xFF),
                                     outByte(0xFFFF, 0x80), outWord(0x0000, 0x8000), outWord(0xFFFF, 0xFFFF),
                                     outWord(addressRegister, 0x0777)));

    std::int16_t word = 0;
    // Needs 0x4011, which the shadow still holds after all the raw calls, the one to the address
    // register included.
    VexaMemoryRead16(0x0011, &word, 1);
    EXPECT_THAT(trace(), ElementsAre(inWord(data, 0xFFFF)));
    VexaReset();
    EXPECT_THAT(trace(), ElementsAre(outWord(resetRegister, 0)));
}

TEST_F(Board, ResetWritesZeroToTheResetRegisterOnce)
{
    primeAt(0x0010);
    VexaReset();
    EXPECT_THAT(trace(), ElementsAre(outWord(resetRegister, 0)));
    // The first reset also deselected the board, so the second has nowhere to write.
    VexaReset();
    EXPECT_THAT(trace(), IsEmpty());
}

// Without a selection the four transfers neither touch a port nor store an element. Each buffer
// holds two different values, so a stray store would be seen.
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

    // The selection alone is enough to bring transfers back, beginning with a register load.
    VexaPortSet(base);
    VexaMemoryRead16(0x0010, narrow.data(), 1);
    EXPECT_THAT(trace(), ElementsAre(outWord(addressRegister, 0x4010), inWord(data, 0xFFFF)));
}

// Word 0x0011 would match the shadow of 0x4011, but the selection made after the reset forces the
// load all the same.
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

// Base ports at and around both selection bounds, and the extremes. The
// selection itself makes no access; a selected board is driven at its base,
// base + 2 and base + 4, and reset once; anything else does nothing at all.
struct SelectionCase {
    std::uint16_t base;
    bool selects;
};

std::ostream& operator<<(std::ostream& out, const SelectionCase& c)
{
    return out << "base 0x" << std::hex << c.base;
}

// Built on the scripted ports directly and not on Board, so no base is selected before the one
// under test.
class Selection : public ScriptedPortsTest, public ::testing::WithParamInterface<SelectionCase> {
protected:
    void TearDown() override
    {
        VexaPortSet(0);
        ScriptedPortsTest::TearDown();
    }
};

// The base is compared as a signed number and must be above 0x100: 0x0101 and 0x7FFF select, while
// 0x0100 does not, and neither does 0x8000, which is -32768. One fixed series of calls is made for
// each base, and only the trace and the elements read tell whether it was selected.
TEST_P(Selection, StrictBoundsOnTheSignedBase)
{
    const auto& c = GetParam();
    const auto signedBase = static_cast<std::int16_t>(c.base);
    ports.queue(c.base, std::uint16_t{0x4321});
    // The argument is returned whether or not it selects, so a caller cannot learn from the result
    // whether a board is selected.
    EXPECT_EQ(VexaPortSet(signedBase), signedBase);
    EXPECT_THAT(trace(), IsEmpty());
    std::vector<std::int32_t> elements{-7, -7};
    std::vector<std::int16_t> narrow{-7, -7};
    VexaMemoryRead(0x0005, elements.data(), 1);
    // The read before left the shadow at 0x4006. This address needs 0x0006, as it is in the 24-bit
    // format, so a load is due.
    VexaMemoryWrite16(0x4006, narrow.data(), 1);
    VexaReset();
    VexaReset();
    // Comes after the resets, so it must do nothing even for a base that selected; narrow keeps
    // its -7 in every case.
    VexaMemoryRead16(0x0000, narrow.data(), 2);

    if (c.selects) {
        const auto port = [&](int offset) { return static_cast<std::uint16_t>(c.base + offset); };
        // The element -7 is 0xFFFFF9 in 24 bits and goes out as 0xFFFF and 0x00F9. Two resets give
        // a single output at base + 4.
        EXPECT_THAT(trace(), ElementsAre(outWord(port(2), 0x4005), inWord(port(0), 0x4321), outWord(port(2), 0x0006),
                                         outWord(port(0), 0xFFFF), outWord(port(0), 0x00F9), outWord(port(4), 0)));
        EXPECT_THAT(elements, ElementsAre(0x4321, -7));
    } else {
        EXPECT_THAT(trace(), IsEmpty());
        EXPECT_THAT(elements, ElementsAre(-7, -7));
    }
    EXPECT_THAT(narrow, ElementsAre(-7, -7));
}

INSTANTIATE_TEST_SUITE_P(Bounds, Selection,
                         ::testing::Values(SelectionCase{0x0000, false}, SelectionCase{0x0001, false},
                                           SelectionCase{0x00FF, false}, SelectionCase{0x0100, false},
                                           SelectionCase{0x0101, true}, SelectionCase{0x0102, true},
                                           SelectionCase{0x0300, true}, SelectionCase{0x7FFE, true},
                                           SelectionCase{0x7FFF, true}, SelectionCase{0x8000, false},
                                           SelectionCase{0x8001, false}, SelectionCase{0xFFFE, false},
                                           SelectionCase{0xFFFF, false}));

// Nothing past `count` may be touched, and a call that moves nothing leaves
// the whole buffer as it was.
using GuardCase = std::tuple<Transfer, std::uint16_t, std::int16_t, bool>;

class Guards : public ScriptedPortsTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(Guards, NoElementBeyondCountIsWritten)
{
    const auto [transfer, address, count, selected] = GetParam();
    // 0x100 is the highest value below the range that selects, so it also takes away any selection
    // an earlier test left.
    VexaPortSet(selected ? base : 0x100);
    // Must never produce the guard value: it is read as 0x0101, or as 0x010101 by read in the
    // 24-bit format, and neither equals 0x3C3C.
    ports.setDefault(data, 0x0101);
    constexpr std::int32_t guard = 0x3C3C;
    // How many elements a read should change: none for a count of zero or below, or without a
    // selection. The buffer has four more, so there is something to watch even when nothing moves.
    const std::size_t moved = count > 0 && selected ? static_cast<std::size_t>(count) : 0;
    const std::vector<std::int32_t> before(moved + 4, guard);
    const auto after = runTransfer(transfer, address, before, count);
    for (std::size_t i = 0; i < after.size(); ++i) {
        // A write must leave its whole buffer alone, so there even the elements inside the count
        // are held to the guard value.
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

// Calls through function types with 32-bit parameters, so that the upper halves can hold arbitrary
// bits, as they may when a caller passes wider values. The library has to cut each argument down
// to 16 bits itself.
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
    // Address 0xFFFF0010 counts as 0x0010 and count 0x7FFF0002 as 2. The third element of words
    // stays 0, which shows that the upper half of the count was not used.
    read16(0xFFFF0010u, words.data(), 0x7FFF0002u);
    const std::array<std::int32_t, 1> element{0x00ABCDEF};
    // 0x0001C020 is cut to 0xC020: bit 15 is ignored and bit 14 means 24-bit words, so the
    // register gets 0x0020. The count 0xFFFF0001 is 1, where the full 32 bits read as signed would
    // be negative and move nothing.
    write(0x0001C020u, element.data(), 0xFFFF0001u);
    EXPECT_THAT(trace(), ElementsAre(outWord(0x282, 0x4010), inWord(0x280, 0x1111), inWord(0x280, 0x2222),
                                     outWord(0x282, 0x0020), outWord(0x280, 0xABCD), outWord(0x280, 0x00EF)));
    EXPECT_THAT(words, ElementsAre(0x1111, 0x2222, 0));
}
