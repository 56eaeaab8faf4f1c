/*
 * Runs the same random sequence of operations against the library and a reference model, and
 * requires equal buffers after each transfer and equal port traces after each step. Both sides
 * draw device data from separate word streams built from one seed, so they agree only while they
 * consume words in step. The loop also keeps its own base and next address, which steer later
 * operations towards related ports and continued transfers.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "board_reference.hpp"
#include "darozo32.h"
#include "fault_trap.hpp"
#include "port_map.hpp"

namespace {

class StreamDevice : public darozo::portio::PortDevice {
public:
    explicit StreamDevice(std::uint32_t seed) : stream_{seed} {}
    // Ignores port and width: the value depends only on how many reads came before, so one extra
    // or missing read shifts all later data.
    std::uint16_t read(std::uint16_t, darozo::portio::Width) override { return stream_.next(); }
    void write(std::uint16_t, darozo::portio::Width, std::uint16_t) override {}

private:
    WordStream stream_;
};

// Repeating 0x0300 weights the draw: it comes up three times in ten.
constexpr std::array<std::int16_t, 10> interestingBases{0x0000, 0x0100, 0x0101, 0x0300, 0x0300, 0x0300,
                                                        0x7FFF, -32768, -1,     0x1234};

} // namespace

class RandomSequences : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RandomSequences, MatchTheReferenceAccessForAccess)
{
    const std::uint32_t seed = GetParam();
    darozo::portio::PortMap map;
    StreamDevice device(seed);
    map.attach(device, 0, 0x10000);
    WordStream referenceStream{seed};
    BoardReference reference(&WordStream::fromContext, &referenceStream);
    std::mt19937 random(seed);
    // All choices advance one engine, so adding, removing or reordering a pick changes the rest of
    // the sequence for every seed.
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

    darozo::portio::FaultTrap trap(map);
    VexaPortSet(0);
    reference.portSet(0);
    std::uint16_t nextAddress = 0;
    std::int16_t base = 0;

    for (int step = 0; step < 4000; ++step) {
        const int action = pick(0, 99);
        if (action < 6) {
            base = interestingBases[static_cast<std::size_t>(pick(0, static_cast<int>(interestingBases.size()) - 1))];
            VexaPortSet(base);
            reference.portSet(base);
        } else if (action < 9) {
            VexaReset();
            reference.reset();
        } else if (action < 13) {
            // The sum is computed as int and wraps in the cast: base -1 with offset 2 gives port
            // 0x0001.
            const auto port = static_cast<std::uint16_t>(base + 2 * pick(0, 2));
            const auto value = static_cast<std::uint16_t>(pick(0, 0xFFFF));
            VexaOutpw(port, static_cast<std::int16_t>(value));
            reference.hostWordOut(port, value);
        } else {
            // Mostly continue where the last transfer ended, sometimes jump,
            // sometimes flip the format or set the ignored bit 15.
            std::uint16_t address = nextAddress;
            if (pick(0, 3) == 0)
                address = static_cast<std::uint16_t>(pick(0, 0xFFFF));
            else if (pick(0, 7) == 0)
                address ^= 0x4000;
            // Forces the low 14 bits into 0x3FF0 to 0x3FFF so that longer transfers cross the
            // wrap: 0x4123 becomes 0x7FF3, 13 words from the end.
            if (pick(0, 7) == 0)
                address = static_cast<std::uint16_t>(address | 0x3FF0);
            const auto count = static_cast<std::int16_t>(pick(0, 9) == 0 ? pick(-3, 0) : pick(1, 40));
            const bool nullBuffer = pick(0, 30) == 0;
            const bool narrow = pick(0, 1) == 1;
            const bool reading = pick(0, 1) == 1;
            const std::size_t length = count > 0 ? static_cast<std::size_t>(count) : 1;

            // The two extra elements reveal a read that stores past count. The fill fits in 16
            // bits, so it survives widening unchanged.
            std::vector<std::int32_t> expected(length + 2, 0x5EED);
            std::vector<std::int32_t> actual(length + 2, 0x5EED);
            std::vector<std::int16_t> narrowActual(length + 2, 0x5EED);
            if (!reading) {
                for (auto& element : expected) {
                    const std::uint32_t bits = static_cast<std::uint32_t>(pick(0, 0xFFFF)) << 16 |
                                               static_cast<std::uint32_t>(pick(0, 0xFFFF));
                    // Narrow values are sign-extended from their low 16 bits; otherwise the copy
                    // back from narrowActual could not equal expected.
                    element = narrow ? static_cast<std::int16_t>(bits) : static_cast<std::int32_t>(bits);
                }
                actual = expected;
                for (std::size_t i = 0; i < expected.size(); ++i)
                    narrowActual[i] = static_cast<std::int16_t>(expected[i]);
            }
            const auto libraryAddress = static_cast<std::int16_t>(address);
            if (reading) {
                reference.read(address, nullBuffer ? nullptr : &expected, narrow, count);
                if (narrow)
                    VexaMemoryRead16(libraryAddress, nullBuffer ? nullptr : narrowActual.data(), count);
                else
                    VexaMemoryRead(libraryAddress, nullBuffer ? nullptr : actual.data(), count);
            } else {
                reference.write(address, nullBuffer ? nullptr : &expected, narrow, count);
                if (narrow)
                    VexaMemoryWrite16(libraryAddress, nullBuffer ? nullptr : narrowActual.data(), count);
                else
                    VexaMemoryWrite(libraryAddress, nullBuffer ? nullptr : actual.data(), count);
            }
            if (narrow) {
                for (std::size_t i = 0; i < expected.size(); ++i)
                    actual[i] = narrowActual[i];
            }
            ASSERT_EQ(actual, expected) << "step " << step;
            // Keeps the top two bits and wraps the low 14: 0x7FF8 plus 16 gives 0x4008. A count of
            // zero or less leaves the position alone.
            if (count > 0)
                nextAddress = static_cast<std::uint16_t>((address & 0xC000) | ((address + count) & 0x3FFF));
        }
        // The first comparison also covers the initial port set before the loop. A mismatch ends
        // the test for this seed.
        ASSERT_EQ(map.takeTrace(), reference.trace) << "step " << step;
        reference.trace.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSequences, ::testing::Values(1u, 2u, 3u, 0xC0FFEEu, 20261218u));
