#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "trace/trace_decoder.hpp"

// A decoded bus trace as `darozo trace` prints it for a reader.
namespace darozo::tool {

// Where a view goes, piece by piece: no view holds more than a few pages
// of its text, however long the trace.
using TraceOutput = std::function<void(std::string_view)>;

struct TraceTextOptions {
    // Every word of each block, not only the first and last few of a long
    // one; needs the trace's values kept (TraceDecodeOptions::keepValues).
    bool allWords = false;
};

// Gathers a view's text and hands it on a page at a time; the last page
// goes with flush().
class TracePages {
public:
    explicit TracePages(TraceOutput output) : output_(std::move(output)) {}
    TracePages(const TracePages&) = delete;
    TracePages& operator=(const TracePages&) = delete;

    std::string& text() { return text_; }
    // Hands the page on once it is full.
    void turn()
    {
        if (text_.size() >= pageBytes)
            flush();
    }
    void flush()
    {
        if (!text_.empty())
            output_(text_);
        text_.clear();
    }

private:
    static constexpr std::size_t pageBytes = 64 * 1024;
    TraceOutput output_;
    std::string text_;
};

// The text view as the trace is decoded: the operations as the decoder
// hands them on, then the summary.
class TraceTextView : public TraceOperationSink {
public:
    TraceTextView(const TraceTextOptions& options, TraceOutput output);
    void operation(const TraceOperation& operation, const TraceValues* values) override;
    // The summary, and the last page.
    void finish(const TraceSummary& summary, const std::optional<TraceDamage>& damage = std::nullopt);

private:
    TraceTextOptions options_;
    TracePages pages_;
};

// A whole decoded trace through the view.
void writeTraceText(const DecodedTrace& trace, const TraceTextOptions& options, const TraceOutput& output);
std::string traceText(const DecodedTrace& trace, const TraceTextOptions& options = {});

// The values of a block, `count` at a time from the `first`th on, from the
// trace's kept values.
void forEachValues(const TraceValues* values, const TraceOperation& block,
                   const std::function<void(const std::uint32_t* values, std::size_t count, std::uint64_t first)>& use);

// What a mark on an operation means, in the words of the text and the JSON.
std::string traceMarkText(const TraceOperation& operation, TraceMark mark);

} // namespace darozo::tool
