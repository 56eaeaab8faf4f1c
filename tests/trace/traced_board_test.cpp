// The real board's traced library, over the fault trap: its IN and OUT fault
// here (no I/O permission) and the trap serves them from a board model, whose
// port map sees every access as the bus does. The trace the library writes
// must be that conversation, access for access, with the values the bus gave.
#include <gtest/gtest.h>

#include <darozo32.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "board_model.hpp"
#include "cli/library.hpp"
#include "fault_trap.hpp"
#include "port_map.hpp"
#include "scratch_directory.hpp"
#include "trace/trace_decoder.hpp"
#include "trace/trace_text.hpp"

using darozo::portio::Access;
using darozo::portio::PortAccess;
using darozo::portio::Width;

namespace {

constexpr std::uint16_t base = 0x300;
constexpr std::uint16_t noDevice = 0x378;

// Each case loads a private copy of the traced library, as the tool loads
// it: each copy decides about its trace at its first call, so every case
// gets a trace of its own.
using darozo::tool::Library;

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    return fields;
}

// The in and out records of a trace, as accesses.
std::vector<PortAccess> accessesIn(const std::string& trace)
{
    std::vector<PortAccess> accesses;
    std::stringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const auto fields = fieldsOf(line);
        if (fields.size() < 7 || (fields[3] != "in" && fields[3] != "out"))
            continue;
        accesses.push_back({fields[3] == "in" ? Access::in : Access::out,
                            fields[4] == "8" ? Width::byte : Width::word,
                            static_cast<std::uint16_t>(std::stoul(fields[5], nullptr, 16)),
                            static_cast<std::uint16_t>(std::stoul(fields[6], nullptr, 16))});
    }
    return accesses;
}

class TracedBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        map.attach(board, base, board.registerPorts);
        for (std::uint16_t word = 0; word < 64; ++word)
            board.setCell(word, 0xA50000u + word * 0x111u);
        ::setenv("DAROZO32_VIRTUAL_TRACE", tracePath().c_str(), 1);
        ::setenv("DAROZO32_VIRTUAL_TRACE_LIMIT", "", 1);
        ::setenv("DAROZO32_TRACED_BASE", "0x300", 1);
    }
    void TearDown() override
    {
        ::unsetenv("DAROZO32_VIRTUAL_TRACE");
        ::unsetenv("DAROZO32_TRACED_BASE");
    }

    std::filesystem::path tracePath() const { return directory / "real.trace"; }

    Library load()
    {
        const auto copy = directory / ("copy" + std::to_string(++copies) + ".so");
        std::filesystem::copy_file(TRACED_LIBRARY, copy);
        return darozo::tool::loadTracedLibrary(copy);
    }

    darozo::model::BoardModel board;
    darozo::portio::PortMap map;
    ScratchDirectory directory{"darozo32-traced-"};
    int copies = 0;
};

// What a host does, each ending in a reset, which puts the records in the
// file.
struct Conversation {
    const char* name;
    std::function<void(const Library&)> talk;
};

const Conversation conversations[] = {
    {"transfers_both_ways_in_both_formats",
     [](const Library& library) {
         const std::int32_t wide[3] = {0x123456, 0xABCDEF, 0x000001};
         std::int32_t wideBack[5];
         library.portSet(static_cast<std::int16_t>(base));
         library.memoryWrite(0x4010, wide, 3);
         library.memoryRead(0x4000, wideBack, 5); // what the model held before, read as the hardware gave it
         library.memoryRead(0x4012, wideBack, 2);
         library.reset();
     }},
    {"raw_ports_on_the_board_and_off_it",
     [](const Library& library) {
         library.outpw(base + 2, 0x0005);
         library.inpw(base);
         library.inpb(base + 1);
         library.outpb(noDevice, 0x5A);
         library.inpb(noDevice);
         library.inpw(noDevice);
         library.portSet(static_cast<std::int16_t>(base));
         library.reset();
     }},
};

class TracedConversation : public TracedBoard, public ::testing::WithParamInterface<Conversation> {};

TEST_P(TracedConversation, IsTheBussConversationAccessForAccess)
{
    const Library library = load();
    ASSERT_NE(library.reset, nullptr);
    {
        const darozo::portio::FaultTrap trap(map);
        GetParam().talk(library);
    }
    const auto bus = map.takeTrace();
    ASSERT_FALSE(bus.empty());
    const std::string trace = readFile(tracePath());
    EXPECT_EQ(accessesIn(trace), bus);

    const auto decoded = darozo::tool::decodeTrace(trace);
    EXPECT_EQ(decoded.summary.realBoardProcesses, 1u);
    EXPECT_EQ(decoded.summary.accesses, bus.size());
    const std::string text = darozo::tool::traceText(decoded);
    EXPECT_NE(text.find("the real board at 0x0300"), std::string::npos) << text;
    EXPECT_NE(text.find("only the accesses made through the library are recorded"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, TracedConversation, ::testing::ValuesIn(conversations),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(TracedBoard, TheBeginRecordSaysTheRealBoardAndItsBase)
{
    const Library library = load();
    ASSERT_NE(library.reset, nullptr);
    {
        const darozo::portio::FaultTrap trap(map);
        library.reset();
    }
    std::stringstream in(readFile(tracePath()));
    std::string line;
    while (std::getline(in, line) && line.rfind("#", 0) == 0) {
    }
    const auto fields = fieldsOf(line);
    ASSERT_EQ(fields.size(), 10u) << line;
    EXPECT_EQ(fields[3], "begin");
    EXPECT_NE(fields[9].find("base=0x0300 board=real "), std::string::npos) << fields[9];
}

TEST_F(TracedBoard, TheFileIsTheCallersAloneAndALinkIsRefused)
{
    const auto target = directory / "elsewhere";
    std::filesystem::create_symlink(target, tracePath());
    const Library library = load();
    ASSERT_NE(library.reset, nullptr);
    {
        const darozo::portio::FaultTrap trap(map);
        library.portSet(static_cast<std::int16_t>(base));
        library.reset(); // still reaches the board
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(board.resetCount(), 1u);

    std::filesystem::remove(tracePath());
    const Library second = load();
    ASSERT_NE(second.reset, nullptr);
    {
        const darozo::portio::FaultTrap trap(map);
        second.reset();
    }
    struct stat status {};
    ASSERT_EQ(::stat(tracePath().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, ::getuid());
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(TracedBoard, WithoutTheVariableNothingIsRecordedAndTheBoardStillAnswers)
{
    ::unsetenv("DAROZO32_VIRTUAL_TRACE");
    const Library library = load();
    ASSERT_NE(library.inpw, nullptr);
    {
        const darozo::portio::FaultTrap trap(map);
        library.outpw(base + 2, 0x0003);
        EXPECT_EQ(static_cast<std::uint16_t>(library.inpw(base)), 0xA503); // the first half of the 24-bit word 0xA50333
    }
    EXPECT_EQ(map.takeTrace().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(tracePath()));
}

} // namespace
