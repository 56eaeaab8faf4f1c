#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "board_state_file.hpp"
#include "scratch_directory.hpp"

using darozo::virt::BoardModel;
using darozo::virt::BoardStateFile;

namespace {

class StateFile : public ::testing::Test {
protected:
    ScratchDirectory directory{"darozo32-state-"};
};

} // namespace

TEST_F(StateFile, MemorySurvivesASaveAndLoad)
{
    BoardModel written;
    for (std::uint32_t word = 0; word < BoardModel::memoryWords; ++word)
        written.setCell(static_cast<std::uint16_t>(word), word * 0x9E3779B1u);
    const BoardStateFile file(directory / "nested" / "board.state");
    file.save(written);

    BoardModel read;
    EXPECT_TRUE(file.load(read));
    EXPECT_EQ(read.memory(), written.memory());
    EXPECT_FALSE(std::filesystem::exists(directory / "nested" / "board.state.tmp"));
}

TEST_F(StateFile, AMissingFileIsABlankBoard)
{
    BoardModel board;
    board.setCell(5, 0x123456);
    EXPECT_FALSE(BoardStateFile(directory / "none.state").load(board));
    EXPECT_EQ(board.cell(5), 0u);
}

TEST_F(StateFile, ADamagedFileIsRefusedNotTakenForBlank)
{
    const auto path = directory / "damaged.state";
    std::ofstream(path) << "not a board";
    BoardModel board;
    board.setCell(1, 0xABCDEF);
    EXPECT_ANY_THROW(BoardStateFile(path).load(board));
    EXPECT_EQ(board.cell(1), 0xABCDEFu);
}

#if !defined(_WIN32)
// Made 0775 under this umask, the folder would be one the board refuses.
TEST_F(StateFile, AFolderMadeForTheStateIsTheUsersAloneWhateverTheUmask)
{
    const mode_t previousMask = ::umask(002);
    BoardModel written;
    written.setCell(3, 0x123456);
    const BoardStateFile saved(directory / "made-by-a-save" / "board.state");
    EXPECT_NO_THROW(saved.save(written));
    EXPECT_NO_THROW(darozo::virt::StateLock(directory / "made-by-the-lock" / "board.state"));
    ::umask(previousMask);

    for (const char* folder : {"made-by-a-save", "made-by-the-lock"}) {
        struct stat status {};
        ASSERT_EQ(::stat((directory / folder).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
    }
    BoardModel read;
    EXPECT_TRUE(saved.load(read));
    EXPECT_EQ(read.cell(3), 0x123456u);
}
#endif
