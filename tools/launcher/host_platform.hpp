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

// Linux, the real board: runs `command` as the first process of a PID
// namespace of its own, so that when it ends the kernel kills every
// process it left running there (a daemon, Wine's wineserver and service
// processes), which hold its ports, whatever became of the tool. A child
// process takes the ports (`grantPorts`), becomes the host's user with no
// capability (`becomeHostUser`; root first makes the namespace, anyone else
// makes it in a user namespace of their own that maps only their own user
// and group), starts the host there and gives the ports up; a refusal thrown
// there ends that process with the tool's message and exit status. This
// process, readied by `readyWaiter` (the host's user and nothing more),
// waits for the host, passing on the signals that would end the tool as
// they would end a process that is not a namespace's first, and returns how
// it ended. Refuses (Exit::noAccess) where the kernel gives no namespace.
HostEnd runAndOutlive(const std::function<void()>& grantPorts, const std::function<void()>& becomeHostUser,
                      const std::function<void()>& readyWaiter, const std::vector<std::string>& command);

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
