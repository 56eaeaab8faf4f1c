#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/files.hpp"
#include "trace/trace_decoder.hpp"
#include "trace/trace_text.hpp"

// A bus trace as a Value Change Dump (`darozo trace --vcd`), for waveform
// viewers: every access one pulse of its strobe. Each process that begins in
// the trace is a scope of its own, process_1, process_2, ... in the order of
// their begin records, on its own clock: its time stamps in nanoseconds.
// Each bus is written as 1-bit wires (port[15] ... port[0]), which every VCD
// reader takes; docs/trace.gtkw groups them back for GTKWave.
namespace darozo::tool {

class TraceVcd : public TraceRecordSink {
public:
    // Refuses a time stamp past 2^62 ns: GTKWave keeps times as signed
    // 64-bit numbers.
    void record(const TraceRecord& record) override;
    // The dump of the records so far, once the trace is decoded.
    void write(const TraceOutput& output) const;
    std::string text() const;

private:
    struct Scope {
        std::uint64_t pid = 0;
        std::uint64_t lastTime = 0; // where its last record was put
        std::optional<std::uint16_t> address;
    };
    struct Event {
        std::uint64_t time = 0;
        std::uint32_t scope = 0;
        std::uint8_t function = 0; // a PortCall, or noFunction
        bool access = false;
        bool out = false;
        bool byte = false;
        bool addressKnown = false;
        std::uint8_t spare = 0; // goes to the file whole: no byte of it left unset
        std::uint16_t port = 0;
        std::uint16_t value = 0;
        std::uint16_t address = 0;
    };

    // Events of one scope one after another in events_.
    struct Run {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
    };

    class EventCursor;

    std::vector<Scope> scopes_;
    std::unordered_map<std::uint64_t, std::uint32_t> current_; // pid -> its scope
    std::vector<std::vector<Run>> runs_;                        // each scope's, in order
    mutable ScratchFile events_{"the waveforms' records"};
    std::optional<std::uint64_t> earliestEvent_;
    std::uint64_t eventCount_ = 0;
    std::uint32_t lastScope_ = 0;
};

} // namespace darozo::tool
