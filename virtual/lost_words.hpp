#pragma once

#include "environment_variables.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace darozo::virt {

// Words a process wrote to the virtual board that never reached the state
// file: the last write-out as the process ended failed. A process of a host
// that `darozo run --virtual` started reports them to the tool, which
// outlives the host, through the channel that lossReportVariable names; the
// tool then says what was lost and does not report success.
struct LostWords {
    std::uint64_t words;
    std::uint64_t process;
    std::string program;
    std::string statePath;
    std::string reason;
    friend bool operator==(const LostWords&, const LostWords&) = default;
};

// "DESCRIPTOR:IDENTITY": the descriptor the host inherits and the identity
// (inode number) of the socket the tool put there. A process writes only to
// that socket, never to whatever else a program of the host may have opened
// under the same number since.
inline constexpr const char* lossReportVariable = common::environment::handoff::lossReport;

struct LossChannel {
    int descriptor;
    std::uint64_t identity;
    friend bool operator==(const LossChannel&, const LossChannel&) = default;
};

std::string formatLossChannel(const LossChannel& channel);
// Nothing unless the text is exactly what formatLossChannel writes.
std::optional<LossChannel> parseLossChannel(std::string_view text);

// A report is one message of at most this many bytes: the text fields are
// cut to longestLossField bytes each.
inline constexpr std::size_t longestLossField = 1024;
inline constexpr std::size_t longestLossReport = 4096;

// The fields in order, words and process in decimal, each ended by a NUL;
// no field of a report holds one.
std::string encodeLostWords(const LostWords& lost);
// Nothing unless `report` is what encodeLostWords writes.
std::optional<LostWords> decodeLostWords(std::string_view report);

// A bus trace that a process of the host asked for and did not record
// whole: cut at its limit, or refused by the system. Sent through the same
// channel; its first field is not a number, so it is never taken for lost
// words.
struct LostTrace {
    std::uint64_t process;
    std::string program;
    std::string tracePath;
    std::string reason;
    friend bool operator==(const LostTrace&, const LostTrace&) = default;
};

// The reason of a trace cut at its `limit`, or where the system refused it
// for `error`, from record `firstLeftOut` of its process on.
std::string traceCutReason(std::string_view path, std::string_view limit, std::string_view error,
                           std::uint64_t firstLeftOut);

std::string encodeLostTrace(const LostTrace& lost);
std::optional<LostTrace> decodeLostTrace(std::string_view report);

// Windows has no such channel between processes. The tool that loads the
// library into its own process names ownProcessChannel instead; the library
// then keeps its reports in that process's environment variable
// ownLossesVariable, each in hex and followed by ';', for the tool to read
// once it has unloaded the library, whose last write-outs run as it goes.
inline constexpr const char* ownProcessChannel = "this-process";
inline constexpr const char* ownLossesVariable = common::environment::handoff::ownLosses;
inline constexpr std::size_t mostHeldReports = 3;

// `held` with `report` added, unless it holds mostHeldReports already.
std::string holdReport(std::string_view held, std::string_view report);
// The reports that `held` keeps; nothing of a malformed one.
std::vector<std::string> heldReports(std::string_view held);

// Sends the report to the channel that lossReportVariable names, if it
// names one this process holds; never blocks for long, never raises
// SIGPIPE. On Windows, kept as above, or nothing.
void reportLostWords(const LostWords& lost) noexcept;
void reportLostTrace(const LostTrace& lost) noexcept;

// What both send, as the platform sends it.
void sendLossReport(const std::string& report) noexcept;

// Both ends of a loss channel in one process: the tool's own, for the words
// that the virtual-board library it loaded fails to write out as the tool
// ends. Made before the library loads, it names itself in
// lossReportVariable; `take` gives the reports sent since, up to `most`
// (the rest counted in `leftOut`), without waiting. On Windows it is this
// process's environment (ownProcessChannel), whose last reports come as the
// library is unloaded.
class OwnLossChannel {
public:
    OwnLossChannel();
    ~OwnLossChannel();
    OwnLossChannel(const OwnLossChannel&) = delete;
    OwnLossChannel& operator=(const OwnLossChannel&) = delete;

    std::vector<std::string> take(std::size_t most, std::size_t& leftOut) const;

private:
    int receiving_ = -1;
    int sending_ = -1;
};

} // namespace darozo::virt
