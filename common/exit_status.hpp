#pragma once

// How darozo ends, and how the preload it starts a host with ends the host
// before it runs; each status named here alone.
namespace darozo::common {

enum class Exit : int {
    success = 0,
    verifyMismatch = 1,
    badInput = 2,
    noAccess = 3,
    // An error the tool did not foresee: not the user's input, so never 2.
    unexpected = 3,
    // The virtual board's preload could not set the host up: the host does
    // not run, and `darozo run --virtual` ends with this status.
    hostNotStarted = 3,
    // The child that was to become the host, when exec failed: the shell's
    // status for a command that could not be run. The tool is told exec's
    // error and reports it itself.
    execFailed = 127,
};

// A shell's status for a program ended by `signal`, where the tool cannot
// end itself by that signal.
constexpr int endedBySignal(int signal)
{
    return 128 + signal;
}

} // namespace darozo::common
