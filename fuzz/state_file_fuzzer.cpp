// The byte-level reading of the virtual board's state file
// (virtual/board_state_file.cpp, decodeStateFile, which load uses once the
// file is read). The input is the file, as another process or user may have
// written or cut it. A file the reader accepts, written again and read
// back, gives the same board, and writing it again gives its own bytes (a
// file from before the check sum gains one); a refused file leaves the board
// as it was.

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // 48 KiB of memory each: off the stack.
    auto board = std::make_unique<BoardModel>();
    board->memory().fill(untouched);
    try {
        darozo::virt::decodeStateFile(bytes, *board);
    } catch (const std::runtime_error& refusal) {
        if (std::any_of(board->memory().begin(), board->memory().end(), [](auto cell) { return cell != untouched; }))
            fuzz::fail(name, "a refused file changed the board");
        fuzz::checkMessage(name, refusal.what());
        return 0;
    }
    if (std::any_of(board->memory().begin(), board->memory().end(), [](auto cell) { return cell > 0xFFFFFFu; }))
        fuzz::fail(name, "a cell read holds more than 24 bits");

    const std::string written = darozo::virt::encodeStateFile(*board);
    const bool checkSumAdded =
        written.size() == bytes.size() + 4 && std::string_view(written).substr(0, bytes.size()) == bytes;
    if (written != bytes && !checkSumAdded)
        fuzz::fail(name, "the file written again is not the file read (with a check sum added)");
    auto again = std::make_unique<BoardModel>();
    try {
        darozo::virt::decodeStateFile(written, *again);
    } catch (const std::runtime_error&) {
        fuzz::fail(name, "the file written again is refused");
    }
    if (again->memory() != board->memory())
        fuzz::fail(name, "the file written again gives another board");
    if (darozo::virt::encodeStateFile(*again) != written)
        fuzz::fail(name, "writing the same board twice gives other bytes");
    return 0;
}
