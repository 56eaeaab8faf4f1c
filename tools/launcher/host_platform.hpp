#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/board_region.hpp"

namespace darozo::tool {

// What the tool needs of the system it runs on; one source file per
// platform provides it.

// Why the system would not grant the right to some ports, and what a user
// can do about it.
struct PortRightsRefusal {
    std::string reason;
    std::string advice;
};

// Asks the system for the right to use exactly these ports. A refusal is not
// final: the process may hold the right already, from the program that
// started it, so the caller still tries the ports under its fault watch.
std::optional<PortRightsRefusal> obtainPortRights(const PortRange& ports);
// How a user gets the right to do port I/O here.
std::string noPermissionAdvice();

// Gives up whatever right to do port I/O this process holds, its own or
// inherited, so that a port instruction can only fault from here on.
void dropPortRights();

// How a host program ended, and what its processes reported of words they
// wrote to the virtual board and lost.
struct HostEnd {
    int exitStatus = 0;
    int signal = 0; // the signal that ended it; 0 if it exited
    std::vector<std::string> lossReports; // as sent (virt::encodeLostWords, virt::encodeLostTrace)
    std::size_t lossReportsLeftOut = 0;   // past limits::lossReports
};


// Runs `command` against the virtual board in `virtualLibrary` (on Linux,
// for a host of either width, that width's virtual board of the same tree), with every
// port right dropped and no way to get one back, and waits for it to end.
// The environment already names the board's base and state. This process
// holds no more than the host does while it waits. Refuses a program that
// cannot be run (Exit::badInput).
HostEnd runOnVirtualBoard(const std::filesystem::path& virtualLibrary, const std::vector<std::string>& command);

// Linux, the real board: runs `command` in a child process that `readyHost`
// prepares there (its ports, its user, its capabilities) before it becomes
// the host; a refusal thrown there ends the child with the tool's message
// and exit status. This process, readied by `readyWaiter` (the host's user
// and nothing more), waits for the host and then, as their subreaper, for
// every process the host started and left running (a daemon, Wine's
// wineserver and service processes), which hold the host's ports: those
// still running some seconds after the host are ended. Returns how the host
// ended.
HostEnd runAndOutlive(const std::function<void()>& readyHost, const std::function<void()>& readyWaiter,
                      const std::vector<std::string>& command);

// A Wine session of this user's running in a prefix, found by the lock its
// wineserver holds in the session's server folder (/tmp/.wine-UID/
// server-DEV-INODE, named for the prefix's folder), and whether that
// wineserver runs under restrictions as strict as a host's on the virtual
// board: no capability, no way to gain one, a seccomp filter. Nothing where
// no session runs there (or on Windows).
struct WineSession {
    std::string serverFolder;
    long serverProcess = 0; // 0: not known
    bool restricted = false;
};
std::optional<WineSession> runningWineSession(const std::filesystem::path& prefix);

} // namespace darozo::tool
