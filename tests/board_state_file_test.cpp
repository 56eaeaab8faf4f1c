/*
 * Checks how a board's memory is kept in a file: a save and load round trip, a missing file, a
 * damaged one, and the folders made on the way. Each test works on paths below the fixture's own
 * directory. A StateLock or a save may make the state's folder, while reading must not. The tests
 * of folder errors and permissions rest on POSIX behaviour and are left out on Windows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "board_state_file.hpp"
#include "scratch_directory.hpp"

using darozo::model::BoardModel;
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
    // The product wraps at 32 bits and gives neighbouring words unlike values, so cells that were
    // shifted or left out would show in the comparison.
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
    // A nonzero cell beforehand shows that load really blanks the board and does not merely return
    // false.
    board.setCell(5, 0x123456);
    EXPECT_FALSE(BoardStateFile(directory / "none.state").load(board));
    EXPECT_EQ(board.cell(5), 0u);
}

TEST_F(StateFile, ADamagedFileIsRefusedNotTakenForBlank)
{
    const auto path = directory / "damaged.state";
    // The temporary stream closes the file at the end of this statement, before load opens it.
    std::ofstream(path) << "not a board";
    BoardModel board;
    board.setCell(1, 0xABCDEF);
    EXPECT_ANY_THROW(BoardStateFile(path).load(board));
    // A refused load must leave the board as it was, not half filled or blanked.
    EXPECT_EQ(board.cell(1), 0xABCDEFu);
}

// A missing state is a blank board, which needs no folder.
TEST_F(StateFile, AReaderOfAStateInAMissingFolderMakesNone)
{
    const auto path = directory / "missing" / "board.state";
    {
        // Both the lock for reading and the load must leave the folder unmade; the check after
        // this block also covers the lock's release.
        const darozo::virt::StateLock lock(path, darozo::virt::LockFor::reading);
        BoardModel board;
        board.setCell(2, 0x654321);
        EXPECT_FALSE(BoardStateFile(path).load(board));
        EXPECT_EQ(board.cell(2), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(directory / "missing"));
    {
        const darozo::virt::StateLock lock(path, darozo::virt::LockFor::writing);
        EXPECT_TRUE(std::filesystem::is_directory(directory / "missing"));
    }
}

#if !defined(_WIN32)
TEST_F(StateFile, AFolderThatCannotBeMadeIsNamedWithWhereElseTheStateMayGo)
{
    // A plain file in the middle of the path stops the folder from being made even for root, whom
    // permission bits would not hold back.
    std::ofstream(directory / "plain") << "a file, not a folder";
    const auto path = directory / "plain" / "sub" / "board.state";
    const std::string expected = "the folder " + (directory / "plain" / "sub").string() +
                                 " for the virtual board's state cannot be made (" +
                                 (directory / "plain" / "sub").string() +
                                 ": Not a directory); choose another folder with --virtual-state or"
                                 " DAROZO32_VIRTUAL_STATE";
    for (const auto& makes : std::vector<std::function<void()>>{
             [&] { BoardStateFile(path).save(BoardModel{}); },
             [&] { darozo::virt::StateLock(path, darozo::virt::LockFor::writing); }}) {
        try {
            makes();
            ADD_FAILURE() << "made";
        } catch (const std::runtime_error& error) {
            // expected is a std::string, so this compares text, not pointers; the save and the
            // lock must both give this whole message.
            EXPECT_EQ(error.what(), expected);
        }
    }
}

// Made 0775 under this umask, the folder would be one the board refuses.
TEST_F(StateFile, AFolderMadeForTheStateIsTheUsersAloneWhateverTheUmask)
{
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the function early.
    const mode_t previousMask = ::umask(002);
    BoardModel written;
    written.setCell(3, 0x123456);
    const BoardStateFile saved(directory / "made-by-a-save" / "board.state");
    EXPECT_NO_THROW(saved.save(written));
    EXPECT_NO_THROW(darozo::virt::StateLock(directory / "made-by-the-lock" / "board.state", darozo::virt::LockFor::writing));
    ::umask(previousMask);

    for (const char* folder : {"made-by-a-save", "made-by-the-lock"}) {
        struct stat status {};
        ASSERT_EQ(::stat((directory / folder).c_str(), &status), 0);
        // The mask drops the file type bits that st_mode holds beside the permissions.
        EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
    }
    BoardModel read;
    EXPECT_TRUE(saved.load(read));
    EXPECT_EQ(read.cell(3), 0x123456u);
}
#endif
