#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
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

namespace {

// CRC-32 as IEEE 802.3 defines it, table-free, for files made here by hand.
std::uint32_t crc32(const std::string& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

std::string littleEndian(std::uint32_t value, int bytes)
{
    std::string text;
    for (int index = 0; index < bytes; ++index)
        text.push_back(static_cast<char>((value >> (8 * index)) & 0xFF));
    return text;
}

// Every cell 0 but word 5, 0x123456, and the last, 0xFEDCBA.
std::string cells()
{
    std::string bytes(3 * 0x4000, '\0');
    bytes.replace(3 * 5, 3, littleEndian(0x123456, 3));
    bytes.replace(3 * 0x3FFF, 3, littleEndian(0xFEDCBA, 3));
    return bytes;
}

std::string withCheck(std::string bytes) { return bytes + littleEndian(crc32(bytes), 4); }

// Version 2: the version byte and the registers (address, half-done flag,
// latched first half) between the magic and the cells.
std::string version2(std::uint16_t address, std::uint8_t halfDone, std::uint16_t latched, std::uint8_t version = 2)
{
    return withCheck("DRZBOARD" + std::string(1, static_cast<char>(version)) + littleEndian(address, 2) +
                     std::string(1, static_cast<char>(halfDone)) + littleEndian(latched, 2) + cells());
}

struct VersionCase {
    const char* name;
    std::string bytes;
    BoardModel::Registers registers;
};

class StateFileVersion : public ::testing::TestWithParam<VersionCase> {};

struct RefusedCase {
    const char* name;
    std::string bytes;
};

class RefusedStateFile : public ::testing::TestWithParam<RefusedCase> {};

} // namespace

TEST(StateFileCheckSum, IsCrc32)
{
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

TEST_P(StateFileVersion, IsReadWithItsRegistersOrThePowerOnOnes)
{
    BoardModel board;
    board.setRegisters({0x1111, true, 0x2222});
    darozo::virt::decodeStateFile(GetParam().bytes, board);
    EXPECT_EQ(board.cell(5), 0x123456u);
    EXPECT_EQ(board.cell(0x3FFF), 0xFEDCBAu);
    EXPECT_EQ(board.cell(6), 0u);
    EXPECT_EQ(board.registers(), GetParam().registers);
    // A save writes the newest version, whatever was read.
    const BoardModel::Registers& kept = GetParam().registers;
    EXPECT_EQ(darozo::virt::encodeStateFile(board), version2(kept.address, kept.secondHalf ? 1 : 0, kept.firstHalf));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StateFileVersion,
    ::testing::Values(VersionCase{"version_0_cells_alone", "DRZBOARD" + cells(), {}},
                      VersionCase{"version_1_with_a_check_sum", withCheck("DRZBOARD" + cells()), {}},
                      VersionCase{"version_2_with_the_registers", version2(0x4123, 1, 0xABCD), {0x4123, true, 0xABCD}},
                      VersionCase{"version_2_at_power_on", version2(0, 0, 0), {}},
                      VersionCase{"version_2_highest_address", version2(0xFFFF, 0, 0xFFFF), {0xFFFF, false, 0xFFFF}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_P(RefusedStateFile, LeavesTheBoardAsItWas)
{
    BoardModel board;
    board.setCell(5, 0x654321);
    board.setRegisters({0x1111, true, 0x2222});
    EXPECT_THROW(darozo::virt::decodeStateFile(GetParam().bytes, board), std::runtime_error);
    EXPECT_EQ(board.cell(5), 0x654321u);
    EXPECT_EQ(board.registers(), (BoardModel::Registers{0x1111, true, 0x2222}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedStateFile,
    ::testing::Values(RefusedCase{"a_version_to_come", version2(0, 0, 0, 3)},
                      RefusedCase{"a_half_done_flag_neither_0_nor_1", version2(0, 2, 0)},
                      RefusedCase{"a_register_flipped", [] {
                                      std::string bytes = version2(0x4123, 1, 0xABCD);
                                      bytes[9] ^= 0x01;
                                      return bytes;
                                  }()},
                      RefusedCase{"a_byte_too_many", version2(0, 0, 0) + "x"},
                      RefusedCase{"a_byte_too_few", version2(0, 0, 0).substr(1)},
                      RefusedCase{"another_magic", "DRZBOARX" + version2(0, 0, 0).substr(8)}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

#if !defined(_WIN32)
TEST_F(StateFile, AFolderThatCannotBeMadeIsNamedWithWhereElseTheStateMayGo)
{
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
            EXPECT_EQ(error.what(), expected);
        }
    }
}

// A service's or a cron job's HOME that does not exist is never made, however
// it is written; a state elsewhere still gets its folder.
struct HomeCase {
    const char* name;
    const char* home;  // in the test's folder
    const char* state; // in the test's folder
    bool made;
};

class MissingHome : public StateFile, public ::testing::WithParamInterface<HomeCase> {
protected:
    void TearDown() override
    {
        if (previous_)
            ::setenv("HOME", previous_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    std::optional<std::string> previous_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME"))
                                                                : std::nullopt;
};

TEST_P(MissingHome, IsNeverMadeForAState)
{
    ::setenv("HOME", (directory.path().string() + "/" + GetParam().home).c_str(), 1);
    const auto state = directory / GetParam().state;
    try {
        darozo::virt::makeStateFolder(state);
        EXPECT_TRUE(GetParam().made);
    } catch (const std::runtime_error& error) {
        EXPECT_FALSE(GetParam().made) << error.what();
        EXPECT_THAT(error.what(), ::testing::HasSubstr("(HOME) does not exist"));
        EXPECT_THAT(error.what(), ::testing::HasSubstr("--virtual-state or DAROZO32_VIRTUAL_STATE"));
    }
    EXPECT_EQ(std::filesystem::exists(state.parent_path()), GetParam().made);
    EXPECT_FALSE(std::filesystem::exists(directory / "gone"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MissingHome,
    ::testing::Values(HomeCase{"the_default_place", "gone", "gone/.local/state/darozo32/virtual-board.state", false},
                      HomeCase{"home_with_a_trailing_slash", "gone/", "gone/.local/state/b.state", false},
                      HomeCase{"home_through_a_dot", "./gone", "gone/b.state", false},
                      HomeCase{"a_state_beside_the_home", "gone", "gone-not/b.state", true},
                      HomeCase{"a_state_elsewhere", "gone", "elsewhere/b.state", true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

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
