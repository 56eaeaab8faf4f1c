#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board/board_transfer.hpp"
#include "scratch_directory.hpp"
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_tree.hpp"
#endif
#include "board_settings.hpp"
#include "access_clock.hpp"
#include "board_state_file.hpp"
#include "lost_words.hpp"
#include "numbers.hpp"
#include "shared_board.hpp"

using darozo::board::BoardState;
using darozo::board::Direction;
using darozo::model::BoardModel;
using darozo::virt::BoardSettings;
using darozo::virt::BoardStateFile;
using darozo::virt::SharedBoard;
using darozo::portio::Width;
using namespace std::chrono_literals;

namespace {

// The library's own transfer algorithm driving a shared board, as the
// virtual build's exports do.
class Host {
public:
    explicit Host(SharedBoard& board, std::int16_t base = 0x300) : ports_{board}
    {
        darozo::board::selectBoard(state_, base);
    }

    void write(std::uint16_t address, std::vector<std::int32_t> values)
    {
        darozo::board::transfer<Direction::bufferToBoard, std::int32_t>(
            state_, ports_, static_cast<std::int16_t>(address), values.data(), static_cast<std::int16_t>(values.size()));
    }

    void reset() { darozo::board::resetBoard(state_, ports_); }

    std::vector<std::int32_t> read(std::uint16_t address, std::size_t count)
    {
        std::vector<std::int32_t> values(count, -7);
        darozo::board::transfer<Direction::boardToBuffer, std::int32_t>(
            state_, ports_, static_cast<std::int16_t>(address), values.data(), static_cast<std::int16_t>(count));
        return values;
    }

private:
    struct Ports {
        SharedBoard& board;
        std::uint16_t inWord(std::uint16_t port) { return board.read(port, Width::word); }
        void outWord(std::uint16_t port, std::uint16_t value) { board.write(port, Width::word, value); }
    };
    Ports ports_;
    BoardState state_;
};

constexpr std::uint16_t wide = 0x4000;
constexpr std::uint16_t narrow = 0x0000;

class SharedBoardTest : public ::testing::Test {
protected:
    // Writes go out only when flushed, and other processes' changes are
    // looked for only on the first access: each step is the test's own.
    BoardSettings manual(std::uint16_t base = 0x300) const { return {base, statePath(), std::chrono::hours(1)}; }
    BoardSettings eager() const { return {0x300, statePath(), 0ms}; }

    std::filesystem::path statePath() const { return directory / "board.state"; }

    BoardModel saved() const
    {
        BoardModel model;
        BoardStateFile(statePath()).load(model);
        return model;
    }

    // Another process's change, made as every writer of the state must make
    // one: under the state lock.
    void seed(std::uint16_t word, std::uint32_t value) const
    {
        const darozo::virt::StateLock lock(statePath(), darozo::virt::LockFor::writing);
        BoardModel model = saved();
        model.setCell(word, value);
        BoardStateFile(statePath()).save(model);
    }

    ScratchDirectory directory{"darozo32-shared-"};
};

} // namespace

TEST_F(SharedBoardTest, BothFormatsReachTheStateFile)
{
    {
        SharedBoard board(manual());
        Host host(board);
        host.write(wide | 0x0010, {0x123456, 0xFEDCBA});
        host.write(narrow | 0x3FFE, {0xBEEF, 0x0001});
        EXPECT_TRUE(board.flush());
    }
    const BoardModel model = saved();
    EXPECT_EQ(model.cell(0x0010), 0x123456u);
    EXPECT_EQ(model.cell(0x0011), 0xFEDCBAu);
    EXPECT_EQ(model.cell(0x3FFE), 0xBEEFu);
    EXPECT_EQ(model.cell(0x3FFF), 0x0001u);
    EXPECT_EQ(model.cell(0x0012), 0u);
}

TEST_F(SharedBoardTest, PendingCellsAreWrittenWhenTheBoardGoesAway)
{
    {
        SharedBoard board(manual());
        Host(board).write(narrow | 0x0100, {0x0A0B});
    }
    EXPECT_EQ(saved().cell(0x0100), 0x0A0Bu);
}

TEST_F(SharedBoardTest, StartsFromTheMemoryAnotherProcessLeft)
{
    seed(0x0200, 0xC0FFEE);
    SharedBoard board(manual());
    EXPECT_THAT(Host(board).read(wide | 0x0200, 1), ::testing::ElementsAre(0xC0FFEE));
}

// Two hosts that both loaded the board before either wrote: a whole-memory
// save by the second would erase the first one's region.
TEST_F(SharedBoardTest, WritersOfDifferentCellsKeepEachOthersWork)
{
    seed(0x0000, 0x111111);
    SharedBoard first(manual());
    SharedBoard second(manual());
    Host one(first);
    Host two(second);
    EXPECT_THAT(one.read(wide | 0x0000, 1), ::testing::ElementsAre(0x111111));
    EXPECT_THAT(two.read(wide | 0x0000, 1), ::testing::ElementsAre(0x111111));

    one.write(wide | 0x0100, {0xAAAAAA, 0xAAAAAB});
    two.write(narrow | 0x0200, {0x5555, 0x5556});
    ASSERT_TRUE(first.flush());
    ASSERT_TRUE(second.flush());

    const BoardModel model = saved();
    EXPECT_EQ(model.cell(0x0000), 0x111111u);
    EXPECT_EQ(model.cell(0x0100), 0xAAAAAAu);
    EXPECT_EQ(model.cell(0x0101), 0xAAAAABu);
    EXPECT_EQ(model.cell(0x0200), 0x5555u);
    EXPECT_EQ(model.cell(0x0201), 0x5556u);
    // A write-out also brings in what the others wrote before it.
    EXPECT_THAT(two.read(wide | 0x0100, 2), ::testing::ElementsAre(0xAAAAAA, 0xAAAAAB));
}

TEST_F(SharedBoardTest, ALaterWriteOfTheSameCellWins)
{
    SharedBoard first(manual());
    SharedBoard second(manual());
    Host(first).write(wide | 0x0042, {0x000001});
    Host(second).write(wide | 0x0042, {0x000002});
    ASSERT_TRUE(first.flush());
    ASSERT_TRUE(second.flush());
    EXPECT_EQ(saved().cell(0x0042), 0x000002u);
}

TEST_F(SharedBoardTest, SeesAnotherProcessesChangeAfterAPauseButKeepsItsOwnPendingCells)
{
    SharedBoard board(eager());
    Host host(board);
    host.write(wide | 0x0007, {0x777777});
    ASSERT_TRUE(board.flush());
    host.write(wide | 0x0008, {0x888888});
    seed(0x0009, 0x999999); // The file now lacks cell 8 and has 9.
    EXPECT_THAT(host.read(wide | 0x0007, 3), ::testing::ElementsAre(0x777777, 0x888888, 0x999999));
}

// The quiet period on a clock the test drives: another process's change is
// seen on the first access that comes 20 ms or more after the one before it,
// whatever that access is, and never on one that comes sooner.
enum class Next { wordRead, wordWrite, byteRead, byteWrite };

struct PauseCase {
    const char* name;
    std::chrono::nanoseconds pause;
    Next next;
    bool seen;
};

class QuietPeriod : public SharedBoardTest, public ::testing::WithParamInterface<PauseCase> {
protected:
    std::chrono::nanoseconds now{std::chrono::hours(24)};
    SharedBoard board{{0x300, statePath(), 20ms}, now};
};

TEST_P(QuietPeriod, AChangeIsSeenAfterAPauseOfTwentyMillisecondsAndNeverSooner)
{
    seed(0x0010, 0x111111);
    Host host(board);
    EXPECT_THAT(host.read(wide | 0x0010, 1), ::testing::ElementsAre(0x111111));
    seed(0x0010, 0x222222);
    now += GetParam().pause;
    switch (GetParam().next) {
    case Next::wordRead:
        (void)board.read(0x302, Width::word);
        break;
    case Next::wordWrite:
        board.write(0x302, Width::word, 0x4010);
        break;
    case Next::byteRead:
        (void)board.read(0x300, Width::byte);
        break;
    case Next::byteWrite:
        board.write(0x304, Width::byte, 0);
        break;
    }
    EXPECT_THAT(host.read(wide | 0x0010, 1), ::testing::ElementsAre(GetParam().seen ? 0x222222 : 0x111111));
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuietPeriod,
    ::testing::Values(PauseCase{"no_pause", 0ns, Next::wordRead, false},
                      PauseCase{"a_nanosecond_short", 20ms - 1ns, Next::wordRead, false},
                      PauseCase{"a_nanosecond_short_then_a_write", 20ms - 1ns, Next::wordWrite, false},
                      PauseCase{"a_nanosecond_short_then_a_byte", 20ms - 1ns, Next::byteRead, false},
                      PauseCase{"exactly", 20ms, Next::wordRead, true},
                      PauseCase{"exactly_then_a_write", 20ms, Next::wordWrite, true},
                      PauseCase{"exactly_then_a_byte_read", 20ms, Next::byteRead, true},
                      PauseCase{"exactly_then_a_byte_write", 20ms, Next::byteWrite, true},
                      PauseCase{"a_nanosecond_over", 20ms + 1ns, Next::wordRead, true},
                      PauseCase{"a_day", std::chrono::hours(24), Next::wordRead, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The pause is counted from the last access, not from the last look.
TEST_F(SharedBoardTest, AccessesCloserThanTheQuietPeriodNeverLookHoweverLongTheyGoOn)
{
    std::chrono::nanoseconds now{0};
    SharedBoard board({0x300, statePath(), 20ms}, now);
    Host host(board);
    seed(0x0020, 0x000001);
    EXPECT_THAT(host.read(wide | 0x0020, 1), ::testing::ElementsAre(0x000001));
    seed(0x0020, 0x000002);
    for (int step = 0; step < 100; ++step) {
        now += 20ms - 1ns;
        ASSERT_THAT(host.read(wide | 0x0020, 1), ::testing::ElementsAre(0x000001)) << "step " << step;
    }
    now += 20ms;
    EXPECT_THAT(host.read(wide | 0x0020, 1), ::testing::ElementsAre(0x000002));
}

// Byte accesses reach no register of the board, as on the real one.
TEST_F(SharedBoardTest, ByteAccessesToTheBoardReadAsAllOnesAndChangeNothing)
{
    SharedBoard board(eager());
    Host host(board);
    host.write(wide | 0x0030, {0x303030});
    const std::uint16_t address = board.read(0x302, Width::word);
    for (std::uint16_t port = 0x300; port < 0x306; ++port) {
        EXPECT_EQ(board.read(port, Width::byte), 0xFF) << std::hex << port;
        board.write(port, Width::byte, 0x00);
    }
    EXPECT_EQ(board.read(0x302, Width::word), address);
    EXPECT_EQ(saved().cell(0x0030), 0u) << "a byte write to the reset register wrote the board out";
    ASSERT_TRUE(board.flush());
    EXPECT_EQ(saved().cell(0x0030), 0x303030u);
}

// A processor and a steady clock that the test runs: each reading takes a
// few nanoseconds, as a real one does, and the counter ticks 2.5 times a
// nanosecond, or not at all.
struct SimulatedTime {
    enum class Counter { invariant, notInvariant, standing };
    static inline std::int64_t now = 0; // ns
    static inline Counter kind = Counter::invariant;
    static constexpr std::int64_t counterReading = 4;
    static constexpr std::int64_t steadyReading = 20;

    static bool counterIsInvariant() noexcept { return kind != Counter::notInvariant; }
    static std::uint64_t counter() noexcept
    {
        now += counterReading;
        return kind == Counter::standing ? 1000 : static_cast<std::uint64_t>(now) * 5 / 2;
    }
    static std::int64_t steady() noexcept
    {
        now += steadyReading;
        return now;
    }
};

struct SimulatedPause {
    const char* name;
    SimulatedTime::Counter counter;
    // From one access's reading of its clock to the next one's.
    std::chrono::nanoseconds elapsed;
    bool paused;
};

class ProcessorClock : public ::testing::TestWithParam<SimulatedPause> {};

TEST_P(ProcessorClock, TellsAPauseOfTheQuietPeriodToTheNanosecond)
{
    SimulatedTime::now = 1'000'000'000;
    SimulatedTime::kind = GetParam().counter;
    darozo::virt::BasicAccessClock<SimulatedTime> clock(20ms);
    ASSERT_TRUE(clock.pausedBeforeThisAccess()) << "the first access";
    for (int access = 0; access < 3; ++access)
        ASSERT_FALSE(clock.pausedBeforeThisAccess());
    const bool onTheCounter = GetParam().counter == SimulatedTime::Counter::invariant;
    SimulatedTime::now +=
        GetParam().elapsed.count() - (onTheCounter ? SimulatedTime::counterReading : SimulatedTime::steadyReading);
    EXPECT_EQ(clock.pausedBeforeThisAccess(), GetParam().paused);
}

using Counter = SimulatedTime::Counter;
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessorClock,
    ::testing::Values(SimulatedPause{"surely_short", Counter::invariant, 19900us, false},
                      SimulatedPause{"a_nanosecond_short", Counter::invariant, 20ms - 1ns, false},
                      SimulatedPause{"exactly", Counter::invariant, 20ms, true},
                      SimulatedPause{"a_nanosecond_over", Counter::invariant, 20ms + 1ns, true},
                      SimulatedPause{"surely_long", Counter::invariant, 20100us, true},
                      SimulatedPause{"no_invariant_counter_short", Counter::notInvariant, 20ms - 1ns, false},
                      SimulatedPause{"no_invariant_counter_exactly", Counter::notInvariant, 20ms, true},
                      SimulatedPause{"a_standing_counter_short", Counter::standing, 20ms - 1ns, false},
                      SimulatedPause{"a_standing_counter_exactly", Counter::standing, 20ms, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The clock of the processor: a real pause of the quiet period is seen, one
// of just the quiet period too (a sleep never ends early, and that is where
// the rate is measured again), and a short one is not.
TEST(AccessClock, SeesARealPauseAndNotAShortOne)
{
    darozo::virt::AccessClock clock(20ms);
    EXPECT_TRUE(clock.pausedBeforeThisAccess()) << "the first access";
    for (const auto pause : {25ms, 20ms, 20ms, 40ms, 20ms}) {
        std::this_thread::sleep_for(pause);
        EXPECT_TRUE(clock.pausedBeforeThisAccess()) << pause.count() << " ms";
    }
    // A sleep of 5 ms may last longer on a busy machine, but not every time.
    int shortPausesTakenForLongOnes = 0;
    for (int pause = 0; pause < 20; ++pause) {
        std::this_thread::sleep_for(5ms);
        shortPausesTakenForLongOnes += clock.pausedBeforeThisAccess() ? 1 : 0;
    }
    EXPECT_LT(shortPausesTakenForLongOnes, 20);
    int backToBackTakenForPauses = 0;
    for (int access = 0; access < 1000; ++access)
        backToBackTakenForPauses += clock.pausedBeforeThisAccess() ? 1 : 0;
    EXPECT_LT(backToBackTakenForPauses, 1000);
}

TEST_F(SharedBoardTest, AResetOfTheBoardWritesItOut)
{
    SharedBoard board(eager());
    Host host(board);
    host.write(narrow | 0x0300, {0x1234});
    EXPECT_EQ(saved().cell(0x0300), 0u);
    host.reset();
    EXPECT_EQ(saved().cell(0x0300), 0x1234u);
}

// A missing state is a blank board: only a write-out makes its folder.
TEST_F(SharedBoardTest, AStateInAMissingFolderIsABlankBoardAndOnlyAWriteOutMakesTheFolder)
{
    const auto folder = directory / "new";
    SharedBoard board({0x300, folder / "board.state", std::chrono::hours(1)});
    Host host(board);
    EXPECT_THAT(host.read(wide | 0x0040, 2), ::testing::ElementsAre(0, 0));
    EXPECT_TRUE(board.flush());
    EXPECT_FALSE(std::filesystem::exists(folder));
    host.write(wide | 0x0040, {0x424242});
    EXPECT_TRUE(board.flush());
    BoardModel model;
    EXPECT_TRUE(BoardStateFile(folder / "board.state").load(model));
    EXPECT_EQ(model.cell(0x0040), 0x424242u);
}

// What the last write-out cannot save is lost with the process: it says how
// many words (cells) and why, so that the process can tell.
struct LastWriteOutCase {
    const char* name;
    // What the host does before the process ends; `blockFolder` puts a file
    // where the state's folder was, so that no write-out can succeed.
    void (*steps)(SharedBoard& board, const std::function<void()>& blockFolder);
    std::optional<std::size_t> unsaved;
};

class LastWriteOut : public SharedBoardTest, public ::testing::WithParamInterface<LastWriteOutCase> {};

TEST_P(LastWriteOut, SaysWhatItCouldNotSave)
{
    std::filesystem::create_directory(directory / "place");
    SharedBoard board({0x300, directory / "place" / "board.state", std::chrono::hours(1)});
    GetParam().steps(board, [&] {
        std::filesystem::remove_all(directory / "place");
        std::ofstream(directory / "place") << "in the way";
    });
    const auto unsaved = board.flushAtExit();
    ASSERT_EQ(unsaved.has_value(), GetParam().unsaved.has_value());
    if (unsaved) {
        EXPECT_EQ(unsaved->words, *GetParam().unsaved);
        EXPECT_THAT(unsaved->reason, ::testing::Not(::testing::IsEmpty()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LastWriteOut,
    ::testing::Values(
        LastWriteOutCase{"everything_saved",
                         [](SharedBoard& board, const auto&) { Host(board).write(wide | 0x10, {1, 2, 3}); },
                         std::nullopt},
        LastWriteOutCase{"nothing_written",
                         [](SharedBoard& board, const auto& blockFolder) {
                             Host(board).read(wide | 0x10, 3);
                             blockFolder();
                         },
                         std::nullopt},
        LastWriteOutCase{"the_folder_blocked",
                         [](SharedBoard& board, const auto& blockFolder) {
                             Host(board).write(wide | 0x10, {1, 2, 3});
                             blockFolder();
                         },
                         3},
        LastWriteOutCase{"a_cell_written_twice_is_one_word",
                         [](SharedBoard& board, const auto& blockFolder) {
                             Host host(board);
                             host.write(wide | 0x10, {1, 2});
                             host.write(narrow | 0x10, {4});
                             blockFolder();
                         },
                         2},
        LastWriteOutCase{"a_reset_saved_the_first_ones",
                         [](SharedBoard& board, const auto& blockFolder) {
                             Host first(board);
                             first.write(wide | 0x10, {1, 2});
                             first.reset();
                             Host(board).write(wide | 0x20, {1, 2, 3});
                             blockFolder();
                         },
                         3},
        LastWriteOutCase{"a_failed_reset_keeps_its_words_pending",
                         [](SharedBoard& board, const auto& blockFolder) {
                             Host first(board);
                             first.read(wide | 0x10, 1);
                             blockFolder();
                             first.write(wide | 0x10, {1, 2});
                             first.reset();
                             Host(board).write(wide | 0x3FFF, {9});
                         },
                         3}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

#if !defined(_WIN32)
// A report goes to the socket that the variable names, and to nothing else
// that a program of the host may have opened under the same number since.
struct ChannelCase {
    const char* name;
    // The variable's value, from the socket's and a file's descriptor and
    // identity; nothing: unset.
    std::optional<std::string> (*variable)(int socket, std::uint64_t socketIdentity, int file,
                                           std::uint64_t fileIdentity);
    bool received;
};

class LossChannel : public ::testing::TestWithParam<ChannelCase> {
protected:
    void TearDown() override { unsetenv(darozo::virt::lossReportVariable); }
};

std::uint64_t identityOf(int descriptor)
{
    struct stat status {};
    EXPECT_EQ(fstat(descriptor, &status), 0);
    return status.st_ino;
}

TEST_P(LossChannel, TakesAReportOnlyWhereTheToolListens)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
    ScratchDirectory folder("darozo32-channel-");
    const int file = open((folder / "other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const auto value = GetParam().variable(ends[1], identityOf(ends[1]), file, identityOf(file));
    if (value)
        setenv(darozo::virt::lossReportVariable, value->c_str(), 1);
    else
        unsetenv(darozo::virt::lossReportVariable);

    const darozo::virt::LostWords lost{3, 1234, "/bin/host", "/tmp/board.state", "cannot be created"};
    darozo::virt::reportLostWords(lost);

    std::string received(darozo::virt::longestLossReport, '\0');
    const ssize_t length = recv(ends[0], received.data(), received.size(), MSG_DONTWAIT);
    if (GetParam().received) {
        ASSERT_GT(length, 0);
        received.resize(static_cast<std::size_t>(length));
        EXPECT_EQ(darozo::virt::decodeLostWords(received), lost);
    } else {
        EXPECT_EQ(length, -1);
    }
    EXPECT_EQ(std::filesystem::file_size(folder / "other"), 0u);
    close(file);
    close(ends[0]);
    close(ends[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LossChannel,
    ::testing::Values(
        ChannelCase{"the_socket_it_names",
                    [](int socket, std::uint64_t identity, int, std::uint64_t) -> std::optional<std::string> {
                        return std::to_string(socket) + ":" + std::to_string(identity);
                    },
                    true},
        ChannelCase{"unset", [](int, std::uint64_t, int, std::uint64_t) -> std::optional<std::string> { return {}; },
                    false},
        ChannelCase{"empty", [](int, std::uint64_t, int, std::uint64_t) -> std::optional<std::string> { return ""; },
                    false},
        ChannelCase{"a_file_under_the_number",
                    [](int, std::uint64_t, int file, std::uint64_t identity) -> std::optional<std::string> {
                        return std::to_string(file) + ":" + std::to_string(identity);
                    },
                    false},
        ChannelCase{"a_file_under_the_number_and_the_sockets_identity",
                    [](int, std::uint64_t socketIdentity, int file, std::uint64_t) -> std::optional<std::string> {
                        return std::to_string(file) + ":" + std::to_string(socketIdentity);
                    },
                    false},
        ChannelCase{"another_socket_under_the_number",
                    [](int socket, std::uint64_t identity, int, std::uint64_t) -> std::optional<std::string> {
                        return std::to_string(socket) + ":" + std::to_string(identity + 1);
                    },
                    false},
        ChannelCase{"a_closed_descriptor",
                    [](int, std::uint64_t identity, int, std::uint64_t) -> std::optional<std::string> {
                        return "1000000:" + std::to_string(identity);
                    },
                    false},
        ChannelCase{"not_a_channel",
                    [](int socket, std::uint64_t, int, std::uint64_t) -> std::optional<std::string> {
                        return std::to_string(socket);
                    },
                    false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The tool's own channel: what its process reports, it takes back, and no
// more than it asks for.
TEST(OwnLossChannel, TakesWhatItsOwnProcessReports)
{
    const darozo::virt::OwnLossChannel channel;
    const darozo::virt::LostWords lost{1, 77, "/usr/bin/darozo", "/tmp/board.state", "no room"};
    std::size_t leftOut = 0;
    EXPECT_TRUE(channel.take(4, leftOut).empty());
    for (int sent = 0; sent < 3; ++sent)
        darozo::virt::reportLostWords(lost);
    const auto reports = channel.take(2, leftOut);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(darozo::virt::decodeLostWords(reports[1]), lost);
    EXPECT_EQ(leftOut, 1u);
    EXPECT_TRUE(channel.take(4, leftOut).empty());
    unsetenv(darozo::virt::lossReportVariable);
}
#endif

TEST_F(SharedBoardTest, PortsOutsideTheBoardAreAnAbsentDevice)
{
    SharedBoard board(manual(0x0200));
    for (const std::uint16_t port : std::vector<std::uint16_t>{0x0000, 0x01FF, 0x0206, 0x0300, 0x0302, 0xFFFF}) {
        board.write(port, Width::word, 0x1234);
        board.write(port, Width::byte, 0x12);
        EXPECT_EQ(board.read(port, Width::word), 0xFFFF) << std::hex << port;
        EXPECT_EQ(board.read(port, Width::byte), 0xFF) << std::hex << port;
    }
    // A host looking for the board at the wrong base changes nothing.
    Host elsewhere(board, 0x0300);
    elsewhere.write(wide | 0x0000, {0x123456});
    EXPECT_THAT(elsewhere.read(wide | 0x0000, 1), ::testing::ElementsAre(0xFFFFFF));
    EXPECT_TRUE(board.flush());
    EXPECT_FALSE(std::filesystem::exists(statePath()));

    Host there(board, 0x0200);
    EXPECT_THAT(there.read(wide | 0x0000, 1), ::testing::ElementsAre(0));
}

// What a damaged state file holds, made from a good one.
struct DamageCase {
    const char* name;
    std::string (*damage)(std::string good);
};

class DamagedState : public SharedBoardTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedState, TakesTheBoardOffTheBusAndIsNeverOverwritten)
{
    seed(0x0001, 0x123456);
    std::string good;
    {
        std::ifstream in(statePath(), std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string damaged = GetParam().damage(good);
    std::ofstream(statePath(), std::ios::binary | std::ios::trunc) << damaged;
    {
        SharedBoard board(manual());
        Host host(board);
        host.write(wide | 0x0001, {0xABCDEF});
        // Neither the old word nor a blank board: no board at all.
        EXPECT_THAT(host.read(wide | 0x0001, 1), ::testing::ElementsAre(0xFFFFFF));
        EXPECT_EQ(board.read(0x0302, Width::word), 0xFFFF);
        board.flush();
    }
    std::ifstream in(statePath(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedState,
    ::testing::Values(DamageCase{"not_a_state_file", [](std::string) { return std::string("not a board"); }},
                      DamageCase{"empty", [](std::string) { return std::string(); }},
                      DamageCase{"truncated", [](std::string good) { return good.substr(0, good.size() / 2); }},
                      DamageCase{"one_byte_short", [](std::string good) { return good.substr(0, good.size() - 1); }},
                      DamageCase{"one_byte_long", [](std::string good) { return good + '\0'; }},
                      DamageCase{"a_cell_flipped",
                                 [](std::string good) {
                                     good[8 + 3 * 1] = static_cast<char>(good[8 + 3 * 1] ^ 0x01);
                                     return good;
                                 }},
                      DamageCase{"check_sum_flipped",
                                 [](std::string good) {
                                     good.back() = static_cast<char>(good.back() ^ 0x80);
                                     return good;
                                 }},
                      DamageCase{"wrong_magic",
                                 [](std::string good) {
                                     good[0] = 'X';
                                     return good;
                                 }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

#if !defined(_WIN32)
namespace {

// Where the state lies ("place/board.state" in the test's folder), as
// another user might have arranged it.
struct PlaceCase {
    const char* name;
    std::vector<std::string> before;
    // The one line the library says ("@/" is the test's folder); nothing if
    // the board answers.
    const char* refusal;
    // The folder after a refusal.
    std::vector<std::string> after;
    // Another user's files can be made by root alone.
    bool asRoot = false;
};

class StatePlace : public ::testing::TestWithParam<PlaceCase> {
protected:
    std::filesystem::path statePath() const { return directory / "place" / "board.state"; }

    ScratchDirectory directory{"darozo32-place-"};
};

} // namespace

TEST_P(StatePlace, IsRefusedWithOneLineAndNoBoardWhereAnotherUserCouldChangeIt)
{
    if (GetParam().asRoot && ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    plantTree(directory.path(), GetParam().before);
    ::testing::internal::CaptureStderr();
    std::vector<std::int32_t> readBack;
    bool flushed = false;
    {
        SharedBoard board({0x300, statePath(), std::chrono::hours(1)});
        Host host(board);
        host.write(wide | 0x0010, {0x123456});
        readBack = host.read(wide | 0x0010, 1);
        flushed = board.flush();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(flushed);
    if (GetParam().refusal == nullptr) {
        EXPECT_EQ(said, "");
        EXPECT_THAT(readBack, ::testing::ElementsAre(0x123456));
        BoardModel model;
        BoardStateFile(statePath()).load(model);
        EXPECT_EQ(model.cell(0x0010), 0x123456u);
        struct stat status {};
        ASSERT_EQ(::stat(statePath().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    } else {
        EXPECT_EQ(said, "darozo32 virtual board: " + rooted(GetParam().refusal, directory.path()) + "\n");
        EXPECT_THAT(readBack, ::testing::ElementsAre(0xFFFFFF));
        EXPECT_EQ(treeOf(directory.path()), GetParam().after);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatePlace,
    ::testing::Values(
        PlaceCase{"the_users_own_folder", {"place/"}, nullptr, {}},
        PlaceCase{"a_sticky_folder", {"place/ 1777"}, nullptr, {}},
        PlaceCase{"a_link_at_the_lock",
                  {"place/", "victim = precious", "place/board.state.lock -> ../victim"},
                  "the lock file @/place/board.state.lock is a symbolic link; refused; no virtual board answers",
                  {"place/", "place/board.state.lock -> ../victim", "victim = precious"}},
        PlaceCase{"a_link_at_the_lock_to_no_file",
                  {"place/", "place/board.state.lock -> ../made"},
                  "the lock file @/place/board.state.lock is a symbolic link; refused; no virtual board answers",
                  {"place/", "place/board.state.lock -> ../made"}},
        PlaceCase{"a_folder_others_may_write",
                  {"place/ 777"},
                  "the folder @/place is writable by others and not sticky; another user could replace the virtual"
                  " board's state there; choose another folder with --virtual-state or DAROZO32_VIRTUAL_STATE;"
                  " no virtual board answers",
                  {"place/"}},
        PlaceCase{"a_folder_its_group_may_write",
                  {"place/ 775"},
                  "the folder @/place is writable by its group and not sticky; another user could replace the"
                  " virtual board's state there; choose another folder with --virtual-state or"
                  " DAROZO32_VIRTUAL_STATE; no virtual board answers",
                  {"place/"}},
        PlaceCase{"a_link_at_the_state_in_a_sticky_folder",
                  {"place/ 1777", "victim = precious", "place/board.state -> ../victim"},
                  "the virtual board's state @/place/board.state is a symbolic link in a folder where other users"
                  " can make one; refused; no virtual board answers",
                  {"place/", "place/board.state -> ../victim", "victim = precious"}},
        // A FIFO would hang whoever opens it until another process opens
        // its other end.
        PlaceCase{"a_fifo_at_the_lock_in_a_sticky_folder",
                  {"place/ 1777", "place/board.state.lock |"},
                  "the lock file @/place/board.state.lock is not a regular file; refused; no virtual board answers",
                  {"place/", "place/board.state.lock |"}},
        PlaceCase{"a_fifo_at_the_state_in_a_sticky_folder",
                  {"place/ 1777", "place/board.state |"},
                  "the virtual board's state @/place/board.state is not a regular file; refused; no virtual board "
                  "answers",
                  {"place/", "place/board.state |"}},
        // In a sticky folder another user may make the names first: a lock
        // they hold, or a state they wrote. A reader that refuses either
        // leaves no lock file of its own beside it.
        PlaceCase{"another_users_lock_in_a_sticky_folder",
                  {"place/ 1777", "place/board.state.lock = ", "place/board.state.lock owned by 4321"},
                  "the lock file @/place/board.state.lock belongs to another user (uid 4321); refused; no virtual "
                  "board answers",
                  {"place/", "place/board.state.lock = "}, true},
        PlaceCase{"another_users_state_in_a_sticky_folder",
                  {"place/ 1777", "place/board.state = DRZBOARD", "place/board.state owned by 4321"},
                  "the virtual board's state @/place/board.state belongs to another user (uid 4321); refused; no "
                  "virtual board answers",
                  {"place/", "place/board.state = DRZBOARD"}, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
#endif

// Poke sessions of separate commands, each a process of its own (a board that
// goes away after its accesses), as a user drives the real board port by
// port: the board keeps its registers between them, as one board that never
// went away does.
struct PortAccess {
    std::uint16_t port;
    std::optional<std::uint16_t> out; // nothing: a read
    std::uint16_t read = 0;           // what a read must give
};
using Command = std::vector<PortAccess>;

PortAccess out(std::uint16_t port, std::uint16_t value) { return {port, value}; }
PortAccess in(std::uint16_t port, std::uint16_t expected) { return {port, std::nullopt, expected}; }

struct PokeCase {
    const char* name;
    std::vector<Command> commands;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> cells; // (word address, cell) after them
    std::uint16_t addressAfter;
};

class PokeSession : public SharedBoardTest, public ::testing::WithParamInterface<PokeCase> {};

TEST_P(PokeSession, KeepsTheRegistersBetweenCommandsAsOneBoardDoes)
{
    BoardModel reference; // one board through every command
    for (std::size_t step = 0; step < GetParam().commands.size(); ++step) {
        SharedBoard board(manual());
        for (const PortAccess& access : GetParam().commands[step]) {
            const auto offset = static_cast<std::uint16_t>(access.port - 0x300);
            if (access.out) {
                board.write(access.port, Width::word, *access.out);
                reference.write(offset, Width::word, *access.out);
                continue;
            }
            EXPECT_EQ(board.read(access.port, Width::word), access.read) << "command " << step;
            EXPECT_EQ(reference.read(offset, Width::word), access.read) << "command " << step << ", one board";
        }
    }
    const BoardModel model = saved();
    for (const auto& [word, cell] : GetParam().cells)
        EXPECT_EQ(model.cell(word), cell) << std::hex << word;
    EXPECT_EQ(model.memory(), reference.memory());
    EXPECT_EQ(model.addressRegister(), GetParam().addressAfter);
    EXPECT_EQ(model.registers(), reference.registers());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PokeSession,
    ::testing::Values(
        PokeCase{"a_24_bit_word_in_three_commands",
                 {{out(0x302, 0x0010)}, {out(0x300, 0x1234)}, {out(0x300, 0x0056)}},
                 {{0x0010, 0x123456}, {0x0011, 0}},
                 0x0011},
        PokeCase{"16_bit_words_one_a_command",
                 {{out(0x302, 0x4010)}, {out(0x300, 0xBEEF)}, {out(0x300, 0x0001)}, {in(0x302, 0x4012)}},
                 {{0x0010, 0xBEEF}, {0x0011, 0x0001}},
                 0x4012},
        PokeCase{"a_word_read_back_half_by_half",
                 {{out(0x302, 0x0020), out(0x300, 0xABCD), out(0x300, 0x00EF)},
                  {out(0x302, 0x0020)},
                  {in(0x300, 0xABCD)},
                  {in(0x300, 0x00EF)},
                  {in(0x302, 0x0021)}},
                 {{0x0020, 0xABCDEF}},
                 0x0021},
        // The latched first half is the board's too: a second half written
        // after a read of a first half completes the latched one.
        PokeCase{"the_latched_half_outlives_its_command",
                 {{out(0x302, 0x0030), out(0x300, 0x1111)},
                  {out(0x302, 0x0031)},
                  {in(0x300, 0x0000)},
                  {out(0x300, 0x0022)}},
                 {{0x0031, 0x111122}},
                 0x0032},
        PokeCase{"a_reset_in_between_drops_the_half_and_the_address",
                 {{out(0x302, 0x0040)}, {out(0x300, 0x7777)}, {out(0x304, 0)}, {out(0x300, 0x0042)},
                  {in(0x302, 0x0000)}},
                 {{0x0040, 0}, {0x0000, 0}},
                 0x0000},
        PokeCase{"the_last_24_bit_word_carries_into_16_bit_words",
                 {{out(0x302, 0x3FFF)}, {out(0x300, 0x1234)}, {out(0x300, 0x0056)}, {out(0x300, 0x7777)},
                  {in(0x302, 0x4001)}},
                 {{0x3FFF, 0x123456}, {0x0000, 0x7777}},
                 0x4001}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Two processes at the board at once: each keeps the registers it moved
// until it writes them out, the last write-out that moved them is what the
// board holds, and one that has not moved them since takes the other's.
TEST_F(SharedBoardTest, TheLastWriteOutThatMovedTheRegistersIsWhatTheBoardHolds)
{
    SharedBoard first(eager());
    SharedBoard second(eager());
    first.write(0x302, Width::word, 0x4100);
    second.write(0x302, Width::word, 0x4200);
    ASSERT_TRUE(second.flush());
    EXPECT_EQ(first.read(0x302, Width::word), 0x4100) << "its own move, not yet written out";
    ASSERT_TRUE(first.flush());
    EXPECT_EQ(saved().addressRegister(), 0x4100);
    EXPECT_EQ(second.read(0x302, Width::word), 0x4100) << "moved nothing since its write-out";
}

TEST_F(SharedBoardTest, RegistersAloneMakeNoFolderAndNeedNoWriteOutWhereTheStateCannotBeWritten)
{
    const auto folder = directory / "missing";
    SharedBoard board({0x300, folder / "board.state", std::chrono::hours(1)});
    board.write(0x302, Width::word, 0x4321);
    EXPECT_TRUE(board.flush());
    EXPECT_EQ(board.read(0x302, Width::word), 0x4321) << "this process's own there";
    EXPECT_FALSE(board.flushAtExit().has_value());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(SharedBoardTest, AStateFileWithoutACheckSumIsStillRead)
{
    // As saved before the check sum: magic and cells only.
    std::string old = "DRZBOARD" + std::string(3 * 0x4000, '\0');
    old[8 + 3 * 5] = 0x56;
    old[8 + 3 * 5 + 1] = 0x34;
    old[8 + 3 * 5 + 2] = 0x12;
    std::ofstream(statePath(), std::ios::binary) << old;
    SharedBoard board(manual());
    Host host(board);
    EXPECT_THAT(host.read(wide | 0x0005, 1), ::testing::ElementsAre(0x123456));
}

TEST_F(SharedBoardTest, NoBaseMeansNoBoard)
{
    SharedBoard board({std::nullopt, statePath(), std::chrono::hours(1)});
    for (const std::uint16_t port : std::vector<std::uint16_t>{0x0000, 0x0300, 0x0302, 0x0304, 0xFFFF}) {
        board.write(port, Width::word, 0x1234);
        EXPECT_EQ(board.read(port, Width::word), 0xFFFF) << std::hex << port;
    }
    EXPECT_TRUE(board.flush());
    EXPECT_FALSE(std::filesystem::exists(statePath()));
}

struct BaseCase {
    const char* text;
    std::optional<std::uint16_t> base;
};

class BaseSetting : public ::testing::TestWithParam<BaseCase> {};

TEST_P(BaseSetting, AcceptsDecimalAndHexWithinTheSelectableRange)
{
    EXPECT_EQ(darozo::common::parseBoardBase(GetParam().text), GetParam().base) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BaseSetting,
    ::testing::Values(BaseCase{"0x300", 0x300}, BaseCase{"0X2A0", 0x2A0}, BaseCase{"768", 0x300},
                      BaseCase{"0x101", 0x101}, BaseCase{"0x7fff", 0x7FFF}, BaseCase{"0x100", std::nullopt},
                      BaseCase{"0x8000", std::nullopt}, BaseCase{"0x10300", std::nullopt},
                      BaseCase{"0300x", std::nullopt}, BaseCase{"0x", std::nullopt}, BaseCase{"", std::nullopt},
                      BaseCase{"0300", 300}, BaseCase{"-768", std::nullopt}, BaseCase{" 768", std::nullopt}));

namespace {

void setVariable(const char* name, const char* value)
{
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

struct EnvironmentCase {
    const char* value;
    std::optional<std::uint16_t> base;
    // Why there is no board, when there is none.
    const char* problem = "";
};

class BaseFromTheEnvironment : public ::testing::TestWithParam<EnvironmentCase> {
protected:
    void TearDown() override { setVariable(darozo::virt::baseVariable, ""); }
};

} // namespace

TEST_P(BaseFromTheEnvironment, IsTheDefaultWhenUnsetAndNoBoardWhenBad)
{
    setVariable(darozo::virt::baseVariable, GetParam().value);
    const auto setting = darozo::virt::baseFromEnvironment();
    EXPECT_EQ(setting.base, GetParam().base);
    EXPECT_EQ(setting.problem, GetParam().problem);
    EXPECT_EQ(darozo::virt::settingsFromEnvironment().base, GetParam().base);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BaseFromTheEnvironment,
    ::testing::Values(
        EnvironmentCase{"", 0x300}, EnvironmentCase{"0x280", 0x280}, EnvironmentCase{"640", 0x280},
        EnvironmentCase{"0x100", std::nullopt,
                        "DAROZO32_VIRTUAL_BASE '0x100': a board's base port must lie from 0x101 to 0x7FFF"},
        EnvironmentCase{"0x8000", std::nullopt,
                        "DAROZO32_VIRTUAL_BASE '0x8000': a board's base port must lie from 0x101 to 0x7FFF"},
        EnvironmentCase{"99999999999", std::nullopt,
                        "DAROZO32_VIRTUAL_BASE '99999999999': a board's base port must lie from 0x101 to 0x7FFF"},
        EnvironmentCase{"board", std::nullopt,
                        "DAROZO32_VIRTUAL_BASE 'board': not a number (write decimal, or hex with 0x)"},
        EnvironmentCase{"zz", std::nullopt, "DAROZO32_VIRTUAL_BASE 'zz': not a number (write decimal, or hex with 0x)"},
        EnvironmentCase{"0x", std::nullopt, "DAROZO32_VIRTUAL_BASE '0x': not a number (write decimal, or hex with 0x)"},
        EnvironmentCase{"\x1b[2J0x300", std::nullopt,
                        "DAROZO32_VIRTUAL_BASE '\\x1b[2J0x300': not a number (write decimal, or hex with 0x)"}));
