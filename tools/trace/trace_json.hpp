#pragma once

#include <optional>
#include <string>

#include "trace/trace_decoder.hpp"
#include "trace/trace_text.hpp"

// A decoded bus trace as `darozo trace --json` prints it for scripts.
namespace darozo::tool {

// Every word of every block, so the trace's values must be kept
// (TraceDecodeOptions::keepValues). As the trace is decoded, as the text
// view (trace_text.hpp).
class TraceJsonView : public TraceOperationSink {
public:
    explicit TraceJsonView(TraceOutput output);
    void operation(const TraceOperation& operation, const TraceValues* values) override;
    void finish(const TraceSummary& summary, const std::optional<TraceDamage>& damage = std::nullopt);

private:
    TracePages pages_;
    bool any_ = false;
};

void writeTraceJson(const DecodedTrace& trace, const TraceOutput& output);
std::string traceJson(const DecodedTrace& trace);

} // namespace darozo::tool
