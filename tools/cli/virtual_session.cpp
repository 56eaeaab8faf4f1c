#include "cli/virtual_session.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "base/arguments.hpp"
#include "board_model.hpp"
#include "board_settings.hpp"
#include "board_state_file.hpp"
#include "base/system.hpp"
#include "base/input_limits.hpp"
#include "launcher/host_platform.hpp"
#include "launcher/virtual_run.hpp"
#include "lost_words.hpp"
#include "base/tool_error.hpp"

namespace darozo::tool {

namespace {

model::BoardModel loadState(const std::filesystem::path& statePath)
{
    model::BoardModel board;
    try {
        const virt::StateLock lock(statePath, virt::LockFor::reading);
        virt::BoardStateFile(statePath).load(board);
    } catch (const std::exception& error) {
        throw noAccess(error.what());
    }
    return board;
}

// Set once a command has said its words are lost, which the last
// write-out then loses again.
bool lossAlreadySaid = false;

} // namespace

// The library writes the tool's words out as the tool ends, in an exit
// handler of its own; one registered before the library loads runs after
// it, and hears what it lost.
void hearOwnLosses(const std::string& command)
{
    // Never destroyed: the handler needs it after main.
    static const virt::OwnLossChannel* const channel = new virt::OwnLossChannel;
    static std::string reportedAs;
    reportedAs = command;
    std::atexit([] {
        closeVirtualBoard();
        HostEnd end;
        end.lossReports = channel->take(limits::lossReports, end.lossReportsLeftOut);
        if (lossAlreadySaid || (end.lossReports.empty() && end.lossReportsLeftOut == 0))
            return;
        std::cout.flush();
        for (const auto& message : lossMessages(end, reportedAs))
            std::cerr << "darozo: " << message << "\n";
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(static_cast<int>(Exit::noAccess));
    });
}

void checkVirtualState(const std::filesystem::path& statePath)
{
    loadState(statePath);
}

void checkBoardWrite(std::uint16_t port, const std::filesystem::path& statePath)
{
    const auto base = virt::baseFromEnvironment().base;
    if (!base || port < *base || port >= std::uint32_t{*base} + board::registerPorts)
        return;
    try {
        virt::checkStateWritable(statePath);
    } catch (const std::exception& error) {
        throw noAccess(error.what());
    }
}

bool stateHolds(const std::filesystem::path& statePath, std::uint16_t address, std::span<const std::uint32_t> words)
{
    const auto board = loadState(statePath);
    for (std::size_t index = 0; index < words.size(); ++index) {
        if (board.cell(static_cast<std::uint16_t>(address + index)) != words[index])
            return false;
    }
    return true;
}

StateWriteOut::StateWriteOut(std::filesystem::path statePath) : statePath_(std::move(statePath))
{
    try {
        virt::makeStateFolder(statePath_);
    } catch (const std::exception& error) {
        throw noAccess(error.what());
    }
    before_ = virt::stampOf(statePath_);
}

void StateWriteOut::check(std::uint16_t address, std::span<const std::uint32_t> words) const
{
    const auto lost = [](const std::string& message) {
        lossAlreadySaid = true;
        return noAccess(message);
    };
    // Every write-out replaces the file with a new one.
    const auto after = virt::stampOf(statePath_);
    if (!after || after == before_)
        throw lost("the virtual board's state " + statePath_.string() +
                   " was not written out; the words reached the board but not the state, and are lost");
    if (!stateHolds(statePath_, address, words))
        throw lost("the virtual board's state " + statePath_.string() + " does not hold the words written; they are lost");
}

void placeVirtualBoard(std::optional<std::uint16_t> base, const std::filesystem::path& statePath)
{
    if (base) {
        setEnvironment(virt::baseVariable, hex(*base, 4));
    } else if (const auto setting = virt::baseFromEnvironment(); !setting.base) {
        throw badInput(setting.problem);
    }
    const auto state = std::filesystem::absolute(statePath);
    setEnvironment(virt::stateVariable, state.string());
    checkVirtualState(state);
}

namespace {

std::optional<Library> loaded;

} // namespace

void closeVirtualBoard()
{
    if (loaded)
        unloadLibraryOf(reinterpret_cast<void*>(loaded->inpb));
    loaded.reset();
}

const Library& openVirtualBoard(std::optional<std::uint16_t> base, const std::filesystem::path& statePath,
                                const std::string& command)
{
    if (loaded)
        return *loaded;
    placeVirtualBoard(base, statePath);
    dropPortRights();
    hearOwnLosses(command);
    loaded = loadVirtualLibrary(virtualLibraryPath());
    return *loaded;
}

} // namespace darozo::tool
