#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "board_reference.hpp"
#include "board_state_file.hpp"
#include "scratch_directory.hpp"
#include "child_process.hpp"

using darozo::model::BoardModel;
using darozo::virt::BoardStateFile;

namespace {

// The elements board_host writes, its stimulus: the test must know them to
// predict anything, and PinnedCells holds the first of them to literals.
std::int64_t hostElement(std::uint32_t seed, int element, std::uint32_t index)
{
    std::uint32_t value = seed * 2654435761u + index * 40503u;
    value ^= value >> 13;
    return element == 16 ? std::int64_t{static_cast<std::int16_t>(value & 0xFFFF)} : std::int64_t{static_cast<std::int32_t>(value)};
}

// What the board holds after them, from the reference model's cell rule, not
// the host's own.
std::uint32_t expectedCell(std::uint16_t address, std::uint32_t seed, int element, std::uint32_t index)
{
    return cellAfterWrite(hostElement(seed, element, index), element == 16, (address & 0x4000) != 0);
}

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%#x", value);
    return text;
}

struct Region {
    std::uint16_t address; // format in bit 14
    int count;
    std::uint32_t seed;
    int element;
};

std::ostream& operator<<(std::ostream& out, const Region& region)
{
    return out << (region.address & 0x4000 ? "24-bit words" : "16-bit words") << " at "
               << hex(region.address & 0x3FFF) << " x" << region.count << " from " << region.element
               << "-bit elements";
}

// Host programs run against the virtual library in processes of their own,
// on a state file of the test's own.
class VirtualHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        setEnvironment("DAROZO32_VIRTUAL_STATE", statePath().string());
        setEnvironment("DAROZO32_VIRTUAL_BASE", "");
    }

    std::filesystem::path statePath() const { return directory / "board.state"; }

    static std::vector<std::string> host(const char* command, unsigned base, const Region& region)
    {
        return {BOARD_HOST_PROGRAM, command, hex(base), hex(region.address), std::to_string(region.count),
                std::to_string(region.seed), std::to_string(region.element)};
    }

    BoardModel saved() const
    {
        BoardModel model;
        BoardStateFile(statePath()).load(model);
        return model;
    }

    void expectSaved(const Region& region) const
    {
        const BoardModel model = saved();
        int wrong = 0;
        for (int index = 0; index < region.count; ++index) {
            const auto word = static_cast<std::uint16_t>((region.address + index) & 0x3FFF);
            const std::uint32_t expected = expectedCell(region.address, region.seed, region.element,
                                                        static_cast<std::uint32_t>(index));
            if (model.cell(word) != expected && ++wrong <= 4)
                ADD_FAILURE() << region << ": cell " << hex(word) << " holds " << hex(model.cell(word))
                              << ", expected " << hex(expected);
        }
        EXPECT_EQ(wrong, 0) << region;
    }

    ScratchDirectory directory{"darozo32-host-"};
};

class RoundTrip : public VirtualHost, public ::testing::WithParamInterface<Region> {};

TEST_P(RoundTrip, LandsInTheStateFileAndReadsBackInTheNextProcess)
{
    const Region region = GetParam();
    ASSERT_EQ(runToEnd(host("write", 0x300, region)), 0) << region;
    expectSaved(region);
    EXPECT_EQ(runToEnd(host("check", 0x300, region)), 0) << region;
}

INSTANTIATE_TEST_SUITE_P(Table, RoundTrip,
                         ::testing::Values(Region{0x0000, 256, 1, 32}, Region{0x4000, 256, 2, 32},
                                           Region{0x0100, 300, 3, 16}, Region{0x4100, 300, 4, 16},
                                           Region{0x3FF0, 16, 5, 32}, Region{0x7FF0, 16, 6, 16},
                                           Region{0x0000, 0x4000, 7, 32}));

// The first cells of four regions of RoundTrip, as literals: each format
// with each element width, a negative 16-bit element in 24-bit words among them.
struct PinnedCase {
    Region region;
    std::array<std::uint32_t, 3> firstCells;
};

std::ostream& operator<<(std::ostream& out, const PinnedCase& c)
{
    return out << c.region;
}

class PinnedCells : public VirtualHost, public ::testing::WithParamInterface<PinnedCase> {};

TEST_P(PinnedCells, HoldTheseWords)
{
    const auto& c = GetParam();
    ASSERT_EQ(runToEnd(host("write", 0x300, c.region)), 0) << c.region;
    const BoardModel model = saved();
    for (std::uint16_t index = 0; index < c.firstCells.size(); ++index)
        EXPECT_EQ(model.cell(static_cast<std::uint16_t>((c.region.address + index) & 0x3FFF)), c.firstCells[index])
            << c.region << ", word " << index;
}

INSTANTIATE_TEST_SUITE_P(Table, PinnedCells,
                         ::testing::Values(PinnedCase{{0x0000, 256, 1, 32}, {0x880A, 0xE628, 0x47DA}},
                                           PinnedCase{{0x4000, 256, 2, 32}, {0x6F1015, 0x6E72E5, 0x71CC51}},
                                           PinnedCase{{0x0100, 300, 3, 16}, {0xB820, 0xDE72, 0x7CBC}},
                                           PinnedCase{{0x4100, 300, 4, 16}, {0x202B, 0x420F, 0xFFE5CB}}));

// The other direction: what the tool (or any program) leaves in the state
// file is what a host reads.
TEST_F(VirtualHost, ReadsWhatAnotherProgramLeftInTheStateFile)
{
    const Region region{0x4200, 64, 41, 32};
    {
        const darozo::virt::StateLock lock(statePath(), darozo::virt::LockFor::writing);
        BoardModel model;
        for (int index = 0; index < region.count; ++index)
            model.setCell(static_cast<std::uint16_t>((region.address + index) & 0x3FFF),
                          expectedCell(region.address, region.seed, region.element, static_cast<std::uint32_t>(index)));
        BoardStateFile(statePath()).save(model);
    }
    EXPECT_EQ(runToEnd(host("check", 0x300, region)), 0);
    EXPECT_EQ(runToEnd(host("check", 0x300, Region{0x4200, 64, 42, 32})), 1);
}

// Both hosts take their copy of the board before either writes, so a host
// that saved its whole copy would wipe out the other's region.
TEST_F(VirtualHost, ConcurrentHostsWritingDifferentRegionsBothLand)
{
    const Region first{0x0000, 2000, 11, 32};
    const Region second{0x4000 | 0x2000, 2000, 12, 16};
    auto command = [&](const Region& region, const char* me, const char* other) {
        auto words = host("race", 0x300, region);
        words.push_back((directory / me).string());
        words.push_back((directory / other).string());
        return words;
    };
    ChildProcess one(command(first, "one.ready", "two.ready"));
    ChildProcess two(command(second, "two.ready", "one.ready"));
    EXPECT_EQ(one.wait(), 0);
    EXPECT_EQ(two.wait(), 0);
    expectSaved(first);
    expectSaved(second);
}

TEST_F(VirtualHost, PortsOutsideTheBoardReadAsNoDevice)
{
    for (const unsigned port : {0x0000u, 0x0080u, 0x02FFu, 0x0306u, 0x0378u, 0xFFFFu})
        EXPECT_EQ(runToEnd({BOARD_HOST_PROGRAM, "absent", hex(port)}), 0) << hex(port);
    EXPECT_FALSE(std::filesystem::exists(statePath()));
}

TEST_F(VirtualHost, TheBoardSitsWhereTheEnvironmentPutsIt)
{
    setEnvironment("DAROZO32_VIRTUAL_BASE", "0x280");
    const Region region{0x0010, 32, 21, 32};
    EXPECT_EQ(runToEnd(host("write", 0x280, region)), 0);
    expectSaved(region);
    // At the usual base there is no board now: nothing reads back, nothing changes.
    const Region elsewhere{0x0010, 32, 22, 32};
    EXPECT_EQ(runToEnd(host("write", 0x300, elsewhere)), 1);
    expectSaved(region);
}

// The tool shows the memory a host left (active once the tool is built).
class ToolDump : public VirtualHost, public ::testing::WithParamInterface<Region> {};

TEST_P(ToolDump, ShowsWhatTheHostWrote)
{
    const char* tool = std::getenv("DAROZO_TOOL");
    if (tool == nullptr || *tool == '\0')
        GTEST_SKIP() << "no darozo tool in this build";
    const Region region = GetParam();
    ASSERT_EQ(runToEnd(host("write", 0x300, region)), 0);
    const bool wide = (region.address & 0x4000) != 0;
    const auto output = directory / "dump.txt";
    // The tool runs on its own virtual board, not through the virtual library.
    const char* hostLibraryPath = std::getenv("LD_LIBRARY_PATH");
    const std::string savedLibraryPath = hostLibraryPath != nullptr ? hostLibraryPath : "";
    setEnvironment("LD_LIBRARY_PATH", "");
    const int dumped = runToEnd({tool, "--virtual", "--virtual-state", statePath().string(), "dump", "--base", "0x300",
                                 "--address", hex(region.address & 0x3FFF), "--count", std::to_string(region.count),
                                 "--format", wide ? "24" : "16", "--output", output.string()});
    setEnvironment("LD_LIBRARY_PATH", savedLibraryPath);
    ASSERT_EQ(dumped, 0);
    std::ifstream in(output);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t at = 0;
    for (int index = 0; index < region.count; ++index) {
        char word[16];
        std::snprintf(word, sizeof word, wide ? "%06x" : "%04x",
                      expectedCell(region.address, region.seed, region.element, static_cast<std::uint32_t>(index)));
        at = text.find(word, at);
        ASSERT_NE(at, std::string::npos) << "word " << index << " (" << word << ") missing from:\n" << text;
        at += std::string_view(word).size();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ToolDump,
                         ::testing::Values(Region{0x0040, 8, 31, 32}, Region{0x4080, 8, 32, 16}));

} // namespace
