// Calls a careless host makes, against the real library through the fault
// trap: each must neither crash nor touch memory beyond the caller's buffer,
// and must have exactly its defined effect on the ports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "darozo32.h"
#include "transfers.hpp"
#include "virtual_ports.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
// Without AddressSanitizer the arguments are still evaluated and then discarded, so call sites
// need no conditionals of their own and the guards are checked by value alone.
#define POISON(address, size) ((void)(address), (void)(size))
#define UNPOISON(address, size) ((void)(address), (void)(size))
#endif

using darozo::virt::inByte;
using darozo::virt::inWord;
using darozo::virt::outByte;
using darozo::virt::outWord;
using darozo::virt::PortAccess;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Repeats one byte, so the cast to a 16-bit element keeps the same pattern, 0x6A6A. A stray store
// of exactly this value would go unnoticed by the value check, so test data should differ from it.
constexpr std::int32_t guardValue = 0x6A6A6A6A;
constexpr std::size_t guardElements = 16;

// A buffer of exactly `count` elements between two guard zones that must stay
// as they were; under AddressSanitizer the guards are poisoned, so reading
// them is reported as well.
template <typename Element>
class GuardedBuffer {
public:
    // Guard values go into the whole storage first, then the middle is overwritten with `fill`.
    // For count 4 the layout is guard 0 to 15, elements 16 to 19, guard 20 to 35.
    GuardedBuffer(std::size_t count, Element fill)
        : storage_(count + 2 * guardElements, static_cast<Element>(guardValue)), count_(count)
    {
        for (std::size_t i = 0; i < count; ++i)
            storage_[guardElements + i] = fill;
        // Poisoning has to come after the vector is filled, because filling it writes the guard
        // zones too.
        POISON(storage_.data(), guardElements * sizeof(Element));
        POISON(storage_.data() + guardElements + count, guardElements * sizeof(Element));
    }
    // Runs before the vector member is destroyed, so the memory goes back to the allocator with no
    // poison left on it.
    ~GuardedBuffer() { UNPOISON(storage_.data(), storage_.size() * sizeof(Element)); }
    // A copy would read the poisoned guards, and its own guards would not be poisoned, so copying
    // is ruled out.
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    Element* data() { return storage_.data() + guardElements; }
    // Copies only the middle part, so it works whether or not the guards are still poisoned.
    std::vector<Element> elements() const
    {
        return {storage_.begin() + guardElements, storage_.begin() + static_cast<std::ptrdiff_t>(guardElements + count_)};
    }
    // Lifts the poison for the rest of the buffer's life, since comparing the guards means reading
    // them. Call it after the transfer under test; a later transfer on the same buffer would be
    // checked by value only.
    bool guardsIntact()
    {
        UNPOISON(storage_.data(), storage_.size() * sizeof(Element));
        bool intact = true;
        for (std::size_t i = 0; i < guardElements; ++i) {
            intact = intact && storage_[i] == static_cast<Element>(guardValue) &&
                     storage_[guardElements + count_ + i] == static_cast<Element>(guardValue);
        }
        return intact;
    }

private:
    std::vector<Element> storage_;
    std::size_t count_;
};

// One transfer on a guarded buffer of `length` elements all holding `fill`;
// returns the elements afterwards, widened as the support header does.
std::vector<std::int32_t> guardedTransfer(Transfer transfer, std::uint16_t address, std::int32_t fill,
                                          std::size_t length, std::int16_t count, bool& guardsIntact)
{
    // Keeps the 16 bits and changes only the sign: 0x8000 reaches the library as -32768.
    const auto board = static_cast<std::int16_t>(address);
    // These two transfers take 32-bit elements, the other two 16-bit ones. `length` sizes the
    // buffer and `count` goes to the library untouched, so a negative count can be paired with a
    // real buffer.
    if (transfer == Transfer::read || transfer == Transfer::write) {
        GuardedBuffer<std::int32_t> buffer(length, fill);
        if (transfer == Transfer::read)
            VexaMemoryRead(board, buffer.data(), count);
        else
            VexaMemoryWrite(board, buffer.data(), count);
        guardsIntact = buffer.guardsIntact();
        const auto elements = buffer.elements();
        return {elements.begin(), elements.end()};
    }
    GuardedBuffer<std::int16_t> buffer(length, static_cast<std::int16_t>(fill));
    if (transfer == Transfer::read16)
        VexaMemoryRead16(board, buffer.data(), count);
    else
        VexaMemoryWrite16(board, buffer.data(), count);
    guardsIntact = buffer.guardsIntact();
    // Widening to 32 bits keeps the sign, so a 16-bit element 0x8001 comes back as -32767, whereas
    // a 32-bit read of the same word gives 0x8001.
    const auto elements = buffer.elements();
    return {elements.begin(), elements.end()};
}

void callWithNullBuffer(Transfer transfer, std::uint16_t address, std::int16_t count)
{
    const auto board = static_cast<std::int16_t>(address);
    switch (transfer) {
    case Transfer::read:
        VexaMemoryRead(board, nullptr, count);
        break;
    case Transfer::read16:
        VexaMemoryRead16(board, nullptr, count);
        break;
    case Transfer::write:
        VexaMemoryWrite(board, nullptr, count);
        break;
    case Transfer::write16:
        VexaMemoryWrite16(board, nullptr, count);
        break;
    }
}

constexpr Transfer allTransfers[] = {Transfer::read, Transfer::read16, Transfer::write, Transfer::write16};

} // namespace

// A board at 0x300 freshly selected: the next transfer loads the address register.
class CarelessHost : public ScriptedPortsTest {
protected:
    // The base fixture must be set up before the board is selected. Selecting is expected to cause
    // no port access, as the tests look for the address register load as the first entry of the
    // trace.
    void SetUp() override
    {
        ScriptedPortsTest::SetUp();
        VexaPortSet(0x300);
    }
    // The selected board is library state that outlives the fixture object. Base 0 selects
    // nothing, so the next test in this process does not inherit board 0x300.
    void TearDown() override
    {
        VexaPortSet(0);
        ScriptedPortsTest::TearDown();
    }
};

// ---- Null buffers, with counts from the most negative to the largest.

struct NullBufferCase {
    Transfer transfer;
    std::uint16_t address;
    std::int16_t count;
};

// GoogleTest uses this to print the parameter when a case fails; `std::dec` is needed so that the
// count is not shown in hexadecimal.
std::ostream& operator<<(std::ostream& out, const NullBufferCase& c)
{
    return out << c.transfer << "(0x" << std::hex << c.address << ", nullptr, " << std::dec << c.count << ")";
}

class NullBuffer : public CarelessHost, public ::testing::WithParamInterface<NullBufferCase> {};

TEST_P(NullBuffer, LoadsTheAddressRegisterAndMovesNothing)
{
    const auto& c = GetParam();
    // Bits 0 to 13 pass through, bit 14 is inverted and bit 15 is dropped: 0x0010 gives 0x4010,
    // and 0x4010 gives 0x0010.
    const auto registerValue = static_cast<std::uint16_t>((c.address & 0x3FFF) | (~c.address & 0x4000));
    callWithNullBuffer(c.transfer, c.address, c.count);
    // The register is loaded even though there is nothing to move. The checks rely on trace()
    // handing over only the accesses since its previous call, which is why the second call below
    // can be expected to show none.
    EXPECT_THAT(trace(), ElementsAre(outWord(0x302, registerValue)));
    // Nothing moved, so the copy of the register still equals it.
    callWithNullBuffer(c.transfer, c.address, c.count);
    EXPECT_THAT(trace(), IsEmpty());
}

// Four transfers, two addresses and six counts make 48 cases. The addresses differ only in bit 14,
// so both word formats are covered, and the positive counts show that the null buffer alone stops
// the transfer.
std::vector<NullBufferCase> nullBufferCases()
{
    std::vector<NullBufferCase> cases;
    for (const Transfer transfer : allTransfers)
        for (const std::uint16_t address : std::initializer_list<std::uint16_t>{0x0010, 0x4010})
            for (const std::int16_t count : std::initializer_list<std::int16_t>{-32768, -1, 0, 1, 2, 32767})
                cases.push_back({transfer, address, count});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, NullBuffer, ::testing::ValuesIn(nullBufferCases()));

// ---- Non-positive counts with a real buffer: the buffer stays untouched.

struct NonPositiveCountCase {
    Transfer transfer;
    std::int16_t count;
};

class NonPositiveCount : public CarelessHost, public ::testing::WithParamInterface<NonPositiveCountCase> {};

TEST_P(NonPositiveCount, LeavesTheBufferAlone)
{
    const auto& c = GetParam();
    bool intact = false;
    // 0x5A5A is positive in 16 bits, so the same expected elements hold for both element widths.
    // Address 0x4123 has bit 14 set, which makes the register value 0x0123.
    const auto elements = guardedTransfer(c.transfer, 0x4123, 0x5A5A, 4, c.count, intact);
    EXPECT_TRUE(intact);
    EXPECT_THAT(elements, ElementsAre(0x5A5A, 0x5A5A, 0x5A5A, 0x5A5A));
    EXPECT_THAT(trace(), ElementsAre(outWord(0x302, 0x0123)));
}

std::vector<NonPositiveCountCase> nonPositiveCountCases()
{
    std::vector<NonPositiveCountCase> cases;
    // -32768 has no positive counterpart in 16 bits while -32767 has, so code that negates the
    // count or treats it as unsigned would show up here.
    for (const Transfer transfer : allTransfers)
        for (const std::int16_t count : std::initializer_list<std::int16_t>{-32768, -32767, -2, -1, 0})
            cases.push_back({transfer, count});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, NonPositiveCount, ::testing::ValuesIn(nonPositiveCountCases()));

// ---- The largest count, 32767, on a buffer of exactly 32767 elements.

struct LargestCountCase {
    Transfer transfer;
    std::uint16_t address;
    std::int32_t fill;              // the elements written (reads: what the buffer held)
    // One word per element when address bit 14 is clear, two when it is set. In the two-word
    // format the first word holds the upper 16 bits and the low byte of the second the rest:
    // 0x1234, 0xAB56 reads as 0x123456, and the 0xAB is ignored.
    std::vector<std::uint16_t> words; // the data register's words for one element
    // Reads into 32-bit elements are not sign-extended, while 16-bit elements keep the low 16
    // bits: 0x123456 becomes 0x3456. Writes leave the buffer as it was, so here this equals
    // `fill`.
    std::int32_t element;           // each element after the call
    std::uint16_t probeAddress;     // a count-0 call here afterwards...
    bool probeWrites;               // ...writes the address register, or not
};

std::ostream& operator<<(std::ostream& out, const LargestCountCase& c)
{
    return out << c.transfer << " at 0x" << std::hex << c.address;
}

class LargestCount : public CarelessHost, public ::testing::WithParamInterface<LargestCountCase> {};

TEST_P(LargestCount, MovesExactlyThatManyWordsAndStaysInTheBuffer)
{
    const auto& c = GetParam();
    constexpr std::int16_t count = 32767;
    // Only reads need answers from the data port. Writes are checked through the words that appear
    // in the trace.
    if (isRead(c.transfer)) {
        // The data register answers every input with the same word, or alternates two.
        if (c.words.size() == 1)
            ports.setDefault(0x300, c.words[0]);
        else
            for (int i = 0; i < count; ++i)
                ports.queue(0x300, {c.words[0], c.words[1]});
    }
    bool intact = false;
    const auto elements = guardedTransfer(c.transfer, c.address, c.fill, count, count, intact);
    EXPECT_TRUE(intact);
    // Counting matches reports a failure as one number instead of printing 32767 elements.
    EXPECT_EQ(std::count(elements.begin(), elements.end(), c.element), count);

    const auto registerValue = static_cast<std::uint16_t>((c.address & 0x3FFF) | (~c.address & 0x4000));
    std::vector<PortAccess> expected{outWord(0x302, registerValue)};
    for (int i = 0; i < count; ++i)
        for (const std::uint16_t word : c.words)
            expected.push_back(isRead(c.transfer) ? inWord(0x300, word) : outWord(0x300, word));
    const auto actual = trace();
    // The expected trace holds 32768 accesses with one word per element and 65535 with two. Sizes
    // are compared first, and the plain comparison below avoids printing both lists on a mismatch.
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected);

    // Makes the library's copy of the address register visible: a count-0 call moves no data and
    // writes the register only if the copy differs. Address 0x3FFF needs 0x7FFF, which is where
    // the copy stands after 32767 steps from 0x0000, but not after 32767 steps from 0x4000.
    VexaMemoryRead16(static_cast<std::int16_t>(c.probeAddress), nullptr, 0);
    const auto probeRegister =
        static_cast<std::uint16_t>((c.probeAddress & 0x3FFF) | (~c.probeAddress & 0x4000));
    if (c.probeWrites)
        EXPECT_THAT(trace(), ElementsAre(outWord(0x302, probeRegister)));
    else
        EXPECT_THAT(trace(), IsEmpty());
}

// 16-bit words from 0x0000: the copy ends at 0x4000 + 0x7FFF = 0xBFFF, which no
// address register value equals. 24-bit words from 0x0000 (register 0x0000)
// end at 0x7FFF, the register value of 16-bit word address 0x3FFF.
INSTANTIATE_TEST_SUITE_P(
    Table, LargestCount,
    ::testing::Values(LargestCountCase{Transfer::read, 0x0000, 0, {0x8001}, 0x8001, 0x3FFF, true},
                      LargestCountCase{Transfer::read16, 0x0000, 0, {0x8001}, -32767, 0x3FFF, true},
                      LargestCountCase{Transfer::read, 0x4000, 0, {0x1234, 0xAB56}, 0x123456, 0x3FFF, false},
                      LargestCountCase{Transfer::read16, 0x4000, 0, {0x1234, 0xAB56}, 0x3456, 0x3FFF, false},
                      LargestCountCase{Transfer::write, 0x0000, 0x7F123456, {0x3456}, 0x7F123456, 0x3FFF, true},
                      LargestCountCase{Transfer::write16, 0x8000, -2, {0xFFFE}, -2, 0x3FFF, true},
                      LargestCountCase{Transfer::write, 0xC000, 0x7F123456, {0x1234, 0x0056}, 0x7F123456, 0x3FFF,
                                       false},
                      LargestCountCase{Transfer::write16, 0x4000, -2, {0xFFFF, 0x00FE}, -2, 0x3FFF, false}));

// ---- Board addresses: every combination of bits 14 and 15 at the ends of the
// word address range, with every transfer.

struct AddressCase {
    Transfer transfer;
    std::uint16_t address;
    // Written out in the table rather than computed, so these cases do not depend on the formula
    // used by the other tests.
    std::uint16_t registerValue;
};

std::ostream& operator<<(std::ostream& out, const AddressCase& c)
{
    return out << c.transfer << " at 0x" << std::hex << c.address;
}

class HighAddressBits : public CarelessHost, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(HighAddressBits, ChooseTheFormatByBit14AndIgnoreBit15)
{
    const auto& c = GetParam();
    const bool wide = (c.address & 0x4000) != 0;
    // Enough for two elements of two words each; a read in the one-word format takes only the
    // first two.
    ports.queue(0x300, {0x1234, 0xAB56, 0xFFFF, 0xFFFF});
    // Reads overwrite these values; writes send them. The top bits of 0x00123456 show what each
    // format drops, and -1 shows how the sign is carried.
    std::vector<std::int32_t> given{0x00123456, -1};
    // Elements come back from 16-bit storage, and a write must leave them equal to what was given,
    // so the values have to fit in 16 bits.
    if (c.transfer == Transfer::write16)
        given = {0x1234, -1};
    const auto elements = runTransfer(c.transfer, c.address, given, 2);

    // One register load is expected for both elements, even from 0x3FFF or 0x7FFF, where the
    // second element lies past the end of the word address range.
    std::vector<PortAccess> expected{outWord(0x302, c.registerValue)};
    std::vector<std::int32_t> expectedElements = given;
    switch (c.transfer) {
    case Transfer::read:
        // No sign extension into 32 bits: two words 0xFFFF give 0xFFFFFF, not -1, and the single
        // word 0xAB56 stays 0xAB56.
        expectedElements = wide ? std::vector<std::int32_t>{0x123456, 0xFFFFFF} : std::vector<std::int32_t>{0x1234, 0xAB56};
        break;
    case Transfer::read16:
        // The low 16 bits are taken as signed: 0x123456 gives 0x3456, 0xFFFFFF gives -1, and
        // 0xAB56 gives 43862 - 65536 = -21674.
        expectedElements = wide ? std::vector<std::int32_t>{0x3456, -1} : std::vector<std::int32_t>{0x1234, -21674};
        break;
    case Transfer::write:
        // With two words, bits 8 to 23 go first and the low byte follows with a zero upper byte:
        // 0x123456 gives 0x1234, 0x0056. With one word only the low 16 bits are sent, 0x3456.
        for (const std::uint16_t word : wide ? std::vector<std::uint16_t>{0x1234, 0x0056, 0xFFFF, 0x00FF}
                                             : std::vector<std::uint16_t>{0x3456, 0xFFFF})
            expected.push_back(outWord(0x300, word));
        break;
    case Transfer::write16:
        // The element is sign-extended to 24 bits before it is split: 0x1234 gives 0x0012, 0x0034,
        // and -1 gives 0xFFFF, 0x00FF.
        for (const std::uint16_t word : wide ? std::vector<std::uint16_t>{0x0012, 0x0034, 0xFFFF, 0x00FF}
                                             : std::vector<std::uint16_t>{0x1234, 0xFFFF})
            expected.push_back(outWord(0x300, word));
        break;
    }
    if (isRead(c.transfer)) {
        const std::vector<std::uint16_t> words = wide ? std::vector<std::uint16_t>{0x1234, 0xAB56, 0xFFFF, 0xFFFF}
                                                      : std::vector<std::uint16_t>{0x1234, 0xAB56};
        for (const std::uint16_t word : words)
            expected.push_back(inWord(0x300, word));
    }
    EXPECT_THAT(trace(), ElementsAreArray(expected));
    EXPECT_EQ(elements, expectedElements);
}

std::vector<AddressCase> addressCases()
{
    // Word addresses 0x0000, 0x0001, 0x3FFE, 0x3FFF under each setting of bits 14 and 15.
    constexpr struct {
        std::uint16_t address;
        std::uint16_t registerValue;
    } table[] = {
        {0x0000, 0x4000}, {0x0001, 0x4001}, {0x3FFE, 0x7FFE}, {0x3FFF, 0x7FFF},
        {0x4000, 0x0000}, {0x4001, 0x0001}, {0x7FFE, 0x3FFE}, {0x7FFF, 0x3FFF},
        {0x8000, 0x4000}, {0x8001, 0x4001}, {0xBFFE, 0x7FFE}, {0xBFFF, 0x7FFF},
        {0xC000, 0x0000}, {0xC001, 0x0001}, {0xFFFE, 0x3FFE}, {0xFFFF, 0x3FFF},
    };
    std::vector<AddressCase> cases;
    for (const Transfer transfer : allTransfers)
        for (const auto& row : table)
            cases.push_back({transfer, row.address, row.registerValue});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, HighAddressBits, ::testing::ValuesIn(addressCases()));

// ---- Base ports at and around both selection bounds, and the extremes.

struct BaseCase {
    std::uint16_t base;
    bool selects;
};

std::ostream& operator<<(std::ostream& out, const BaseCase& c)
{
    return out << "base 0x" << std::hex << c.base;
}

// Starts from the plain port fixture, not CarelessHost, so that no board is selected before the
// test makes its own selection.
class SelectionBounds : public ScriptedPortsTest, public ::testing::WithParamInterface<BaseCase> {
protected:
    void TearDown() override
    {
        VexaPortSet(0);
        ScriptedPortsTest::TearDown();
    }
};

TEST_P(SelectionBounds, SelectOnlyFrom0x0101To0x7FFF)
{
    const auto& c = GetParam();
    const auto base = static_cast<std::int16_t>(c.base);
    // Queued even for bases that must not select.
    ports.queue(c.base, std::uint16_t{0x4321});
    // The base is returned unchanged whether or not it selects a board, so a host cannot tell from
    // the result.
    EXPECT_EQ(VexaPortSet(base), base);
    // Each buffer has one element more than the transfers below move, so an element too many would
    // replace a -7.
    std::vector<std::int32_t> elements{-7, -7};
    std::vector<std::int16_t> narrow{-7, -7};
    VexaMemoryRead(0x0005, elements.data(), 1);
    VexaMemoryWrite16(0x4006, narrow.data(), 1);
    VexaReset();
    // Only one reset write is expected in all: the first reset also deselects the board, so the
    // second reset and the read after it reach no port.
    VexaReset();
    VexaMemoryRead16(0x0000, narrow.data(), 2);

    if (c.selects) {
        // Offset 0 is the data register, 2 the address register and 4 the reset register. The sum
        // is formed as an int and stays within 16 bits even for the highest selecting base: 0x7FFF
        // + 4 = 0x8003.
        const auto port = [&](int offset) { return static_cast<std::uint16_t>(c.base + offset); };
        // The write at 0x4006 uses the two-word format, so -7, which is 0xFFFFF9 in 24 bits, goes
        // out as 0xFFFF and 0x00F9.
        EXPECT_THAT(trace(), ElementsAre(outWord(port(2), 0x4005), inWord(port(0), 0x4321), outWord(port(2), 0x0006),
                                         outWord(port(0), 0xFFFF), outWord(port(0), 0x00F9), outWord(port(4), 0)));
        EXPECT_THAT(elements, ElementsAre(0x4321, -7));
    } else {
        EXPECT_THAT(trace(), IsEmpty());
        EXPECT_THAT(elements, ElementsAre(-7, -7));
    }
    // The write only reads from this buffer, and the read after the resets must store nothing, so
    // it is unchanged in both cases.
    EXPECT_THAT(narrow, ElementsAre(-7, -7));
}

INSTANTIATE_TEST_SUITE_P(Table, SelectionBounds,
                         ::testing::Values(BaseCase{0x0000, false}, BaseCase{0x0001, false}, BaseCase{0x00FF, false},
                                           BaseCase{0x0100, false}, BaseCase{0x0101, true}, BaseCase{0x0102, true},
                                           BaseCase{0x7FFE, true}, BaseCase{0x7FFF, true}, BaseCase{0x8000, false},
                                           BaseCase{0x8001, false}, BaseCase{0xFFFE, false}, BaseCase{0xFFFF, false}));

// ---- Raw port calls at the ends of the port range, with a board selected:
// one access each, exactly where asked, and the board's state untouched even
// by a word the host writes to the board's own address register.

TEST_F(CarelessHost, RawPortsAtBothEndsOfTheRangeLeaveTheBoardAlone)
{
    // Puts the library's copy of the address register at a known value, 0x4010, without moving
    // data.
    VexaMemoryRead16(0x0010, nullptr, 0);
    ASSERT_THAT(trace(), ElementsAre(outWord(0x302, 0x4010)));

    ports.queue(0x0000, {0x00AB, 0x1234});
    ports.queue(0xFFFF, {0x00CD, 0x8765});
    // Byte input is sign-extended: 0xAB comes back as -85.
    EXPECT_EQ(VexaInpb(0x0000), static_cast<std::int16_t>(static_cast<std::int8_t>(0xAB)));
    EXPECT_EQ(VexaInpw(0x0000), 0x1234);
    EXPECT_EQ(VexaInpb(0xFFFF), static_cast<std::int16_t>(static_cast<std::int8_t>(0xCD)));
    EXPECT_EQ(VexaInpw(0xFFFF), static_cast<std::int16_t>(0x8765));
    // Byte output returns the byte actually sent, without sign extension, unlike byte input: -1
    // gives 255, and 0x7FFFFF80 gives 0x80.
    EXPECT_EQ(VexaOutpb(0x0000, -1), 255);
    EXPECT_EQ(VexaOutpb(0xFFFF, 0x7FFFFF80), 0x80);
    EXPECT_EQ(VexaOutpw(0x0000, -32768), -32768);
    EXPECT_EQ(VexaOutpw(0xFFFF, -1), -1);
    // Goes straight to the selected board's address register. The library does not take note of
    // it, so its copy stays at 0x4010 while the port has been given 0x0777.
    EXPECT_EQ(VexaOutpw(0x302, 0x0777), 0x0777);
    EXPECT_THAT(trace(), ElementsAre(inByte(0x0000, 0xAB), inWord(0x0000, 0x1234), inByte(0xFFFF, 0xCD),
                                     inWord(0xFFFF, 0x8765), outByte(0x0000, 0xFF), outByte(0xFFFF, 0x80),
                                     outWord(0x0000, 0x8000), outWord(0xFFFF, 0xFFFF), outWord(0x302, 0x0777)));

    // Same address as at the start: had any raw call changed or invalidated the copy, the register
    // would be loaded again here.
    VexaMemoryRead16(0x0010, nullptr, 0);
    EXPECT_THAT(trace(), IsEmpty());
    // A reset write to 0x304 proves that the board at 0x300 is still the selected one.
    VexaReset();
    EXPECT_THAT(trace(), ElementsAre(outWord(0x304, 0)));
}
