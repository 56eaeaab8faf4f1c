/*
 * Runs the library's transfers against a modelled board and compares what is read back with what
 * was written and with the cells in the model. RoundTrip attaches the model to a port map, sets
 * the trap on that map and then selects the board, so the library's port accesses reach the model.
 * The cases cover both word formats, streaming in pieces, and a selection made halfway through a
 * word. AReset uses neither library nor trap: it writes to the model's registers directly to check
 * what a reset leaves behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "darozo32.h"
#include "scripted_ports_test.hpp"
#include "transfers.hpp"

using darozo::model::BoardModel;
using ::testing::ElementsAreArray;

namespace {

// Signed, as VexaPortSet takes it, and inside the range that selects a board.
constexpr std::int16_t base = 0x280;

// The library against the board model: what goes in must come out.
class RoundTrip : public ::testing::Test {
protected:
    // The board is attached and the trap in place before the library selects it. Tracing is off
    // because these tests compare values and never ask for the accesses.
    void SetUp() override
    {
        map.attach(board, base, BoardModel::registerPorts);
        trap.emplace(map);
        map.setTracing(false);
        VexaPortSet(base);
    }
    // Takes the trap down while the map it was given and the board still exist. The order of the
    // members gives the same result on destruction, as trap is declared last.
    void TearDown() override { trap.reset(); }

    darozo::portio::PortMap map;
    BoardModel board;
    std::optional<darozo::portio::FaultTrap> trap;
};

} // namespace

struct RoundTripCase {
    Transfer write;
    Transfer read;
    // Chooses the word format by address: bit 14 set, as in 0x4123, means 24-bit words, and 0x0123
    // means 16-bit words. Both name cell 0x123.
    bool wide;
    std::vector<std::int32_t> written;
    std::vector<std::int32_t> readBack;
    // May be left empty, in which case only the values read back are checked.
    std::vector<std::uint32_t> cells;
};

class RoundTrips : public RoundTrip, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrips, ReadBackAsTheFormatsPromise)
{
    const auto& c = GetParam();
    const std::uint16_t address = c.wide ? 0x4123 : 0x0123;
    const auto count = static_cast<std::int16_t>(c.written.size());
    runTransfer(c.write, address, c.written, count);
    for (std::size_t i = 0; i < c.cells.size(); ++i)
        EXPECT_EQ(board.cell(static_cast<std::uint16_t>(0x123 + i)), c.cells[i]) << "cell " << i;
    // Selecting again drops the library's copy of the address register, so the read starts with a
    // load of its own.
    VexaPortSet(base);
    EXPECT_THAT(runTransfer(c.read, address, std::vector<std::int32_t>(c.written.size()), count),
                ElementsAreArray(c.readBack));
}

// In 24-bit words, write16 extends the sign: -32768 becomes 0xFF8000. Reading with read16 keeps
// the low 16 bits and gives -32768 again, while read fills with zeros and gives 0x00FF8000. A
// write of 0x12345678 keeps 0x345678 in a 24-bit word and 0x5678 in a 16-bit one.
INSTANTIATE_TEST_SUITE_P(
    Table, RoundTrips,
    ::testing::Values(
        RoundTripCase{Transfer::write16, Transfer::read16, true, {-1, -32768, 0x1234, 0x7FFF, 0},
                      {-1, -32768, 0x1234, 0x7FFF, 0}, {0xFFFFFF, 0xFF8000, 0x001234, 0x007FFF, 0}},
        RoundTripCase{Transfer::write16, Transfer::read, true, {-1, -32768, 0x1234},
                      {0x00FFFFFF, 0x00FF8000, 0x00001234}, {}},
        RoundTripCase{Transfer::write, Transfer::read, true, {0x12345678, -1, 0x00ABCDEF, 0},
                      {0x00345678, 0x00FFFFFF, 0x00ABCDEF, 0}, {0x345678, 0xFFFFFF, 0xABCDEF, 0}},
        RoundTripCase{Transfer::write, Transfer::read16, true, {0x00ABCDEF}, {static_cast<std::int16_t>(0xCDEF)}, {}},
        RoundTripCase{Transfer::write, Transfer::read, false, {0x12345678, 0xFFFF, -1}, {0x5678, 0xFFFF, 0xFFFF},
                      {0x5678, 0xFFFF, 0xFFFF}},
        RoundTripCase{Transfer::write16, Transfer::read, false, {-1, 0x1234}, {0xFFFF, 0x1234}, {}},
        RoundTripCase{Transfer::write16, Transfer::read16, false, {-32768, 1}, {-32768, 1}, {}}));

TEST_F(RoundTrip, StreamingInPiecesMatchesOneBlock)
{
    std::vector<std::int32_t> image(300);
    // Values are cut to 24 bits, since higher bits would not come back and the comparison would
    // fail.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::int32_t>((i * 0x9E3779B1u) & 0xFFFFFF);
    VexaMemoryWrite(0x4000, image.data(), 100);
    VexaMemoryWrite(0x4000 + 100, image.data() + 100, 200);
    VexaPortSet(base);
    std::vector<std::int32_t> back(300);
    // Ten reads of 30 words do not line up with the writes of 100 and 200: the read at offset 90
    // crosses the border at 100.
    for (int offset = 0; offset < 300; offset += 30)
        VexaMemoryRead(static_cast<std::int16_t>(0x4000 + offset), back.data() + offset, 30);
    EXPECT_EQ(back, image);
}

TEST_F(RoundTrip, AHalfDone24BitPairDoesNotLeakIntoTheNextLoad)
{
    board.setCell(0x10, 0xABCDEF);
    VexaInpw(base); // the first half of a pair, read behind the library's back
    VexaPortSet(base);
    std::int32_t element = 0;
    // Address 0x4010 is 24-bit word 0x10. If the half already read still counted, this call would
    // start with the second half of the pair and put the element together wrongly.
    VexaMemoryRead(0x4010, &element, 1);
    EXPECT_EQ(element, 0xABCDEF);
}

TEST_F(RoundTrip, ResetReachesTheBoardAndKeepsItsMemory)
{
    const std::int16_t word = 0x2468;
    VexaMemoryWrite16(0x0040, &word, 1);
    VexaReset();
    EXPECT_EQ(board.resetCount(), 1u);
    EXPECT_EQ(board.cell(0x40), 0x2468u);
}

namespace {

// Offsets from the board's base, because AReset calls the model directly and no port map subtracts
// the base.
constexpr std::uint16_t dataRegister = darozo::board::dataRegisterOffset;
constexpr std::uint16_t addressRegister = darozo::board::addressRegisterOffset;

// What the board went through before a reset, as words written to its
// registers: (offset, value).
struct BeforeResetCase {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> writes;
};

void PrintTo(const BeforeResetCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class AReset : public ::testing::TestWithParam<BeforeResetCase> {};

} // namespace

TEST_P(AReset, PutsTheAddressRegisterBackToZero)
{
    using darozo::portio::Width;
    BoardModel board;
    for (const auto& [offset, value] : GetParam().writes)
        board.write(offset, Width::word, value);
    board.write(darozo::board::resetRegisterOffset, Width::word, 0);

    EXPECT_EQ(board.addressRegister(), 0x0000);
    EXPECT_EQ(board.read(addressRegister, Width::word), 0x0000);
    // Word address 0 in 24-bit words, with no half of a word left over: a
    // pair of transfers makes cell 0 and steps the register once.
    board.write(dataRegister, Width::word, 0x1234);
    // The first word holds the upper 16 bits and the second the low byte: 0x1234 and 0x56 make
    // 0x123456. A half left from before the reset would shift this pairing.
    board.write(dataRegister, Width::word, 0x0056);
    EXPECT_EQ(board.cell(0), 0x123456u);
    EXPECT_EQ(board.addressRegister(), 0x0001);
}

// From 0x4010, three 16-bit transfers step the register to 0x4013. The last case stops after one
// word of a 24-bit pair, so the reset has to clear the pending half as well as the address.
INSTANTIATE_TEST_SUITE_P(
    Table, AReset,
    ::testing::Values(
        BeforeResetCase{"a_loaded_address", {{addressRegister, 0x5ABC}}},
        BeforeResetCase{"the_highest_address", {{addressRegister, 0xFFFF}}},
        BeforeResetCase{"an_address_stepped_by_transfers",
                        {{addressRegister, 0x4010}, {dataRegister, 1}, {dataRegister, 2}, {dataRegister, 3}}},
        BeforeResetCase{"half_of_a_24_bit_word", {{addressRegister, 0x0020}, {dataRegister, 0xABCD}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });
