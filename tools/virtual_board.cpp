#include "virtual_board.hpp"

#include "tool_error.hpp"

namespace darozo::tool {

VirtualBoard::VirtualBoard(std::uint16_t base, std::filesystem::path statePath) : file_(std::move(statePath))
{
    // A trace would grow with every access of a long-running host.
    map_.setTracing(false);
    map_.attach(board_, base, virt::BoardModel::registerPorts);
}

void VirtualBoard::load()
{
    try {
        file_.load(board_);
    } catch (const std::exception& error) {
        throw noAccess(error.what());
    }
    loaded_ = board_.memory();
}

bool VirtualBoard::saveIfChanged()
{
    if (board_.memory() == loaded_)
        return false;
    try {
        file_.save(board_);
    } catch (const std::exception& error) {
        throw noAccess(error.what());
    }
    loaded_ = board_.memory();
    return true;
}

} // namespace darozo::tool
