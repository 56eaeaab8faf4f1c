// The byte-level reading of the virtual board's state file
// (virtual/board_state_file.cpp, decodeStateFile, which load uses once the
// file is read). The input is the file, as another process or user may have
// written or cut it. A file the reader accepts, written again and read
// back, gives the same board, registers and all, and writing it again gives
// its own bytes (a file of an older version, which kept no registers, is
// written as the newest with the power-on ones); a refused file leaves the
// board as it was.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "board_model.hpp"
#include "board_state_file.hpp"
#include "fuzz_checks.hpp"

namespace {

using darozo::model::BoardModel;

constexpr const char* name = "state file fuzzer";

// Words no file gives: a cell holds 24 bits.
constexpr std::uint32_t untouched = 0xDEAD0000u;
// Registers that a file may give, so that a refused one is seen to leave them.
constexpr BoardModel::Registers set{0x1234, true, 0x5678};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // 48 KiB of memory each: off the stack.
    auto board = std::make_unique<BoardModel>();
    board->memory().fill(untouched);
    board->setRegisters(set);
    try {
        darozo::virt::decodeStateFile(bytes, *board);
    } catch (const std::runtime_error& refusal) {
        if (std::any_of(board->memory().begin(), board->memory().end(), [](auto cell) { return cell != untouched; }) ||
            board->registers() != set)
            fuzz::fail(name, "a refused file changed the board");
        fuzz::checkMessage(name, refusal.what());
        return 0;
    }
    if (std::any_of(board->memory().begin(), board->memory().end(), [](auto cell) { return cell > 0xFFFFFFu; }))
        fuzz::fail(name, "a cell read holds more than 24 bits");

    const std::string written = darozo::virt::encodeStateFile(*board);
    // Only the newest version keeps registers; every save writes it.
    if (written.size() == bytes.size() ? written != bytes : board->registers() != BoardModel::Registers{})
        fuzz::fail(name, "the file written again is not the file read (or an older one without the power-on registers)");
    auto again = std::make_unique<BoardModel>();
    try {
        darozo::virt::decodeStateFile(written, *again);
    } catch (const std::runtime_error&) {
        fuzz::fail(name, "the file written again is refused");
    }
    if (again->memory() != board->memory() || again->registers() != board->registers())
        fuzz::fail(name, "the file written again gives another board");
    if (darozo::virt::encodeStateFile(*again) != written)
        fuzz::fail(name, "writing the same board twice gives other bytes");
    return 0;
}
