#include "trace/trace_command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/board_region.hpp"
#include "base/files.hpp"
#include "base/system.hpp"
#include "trace/trace_decoder.hpp"
#include "trace_format.hpp"
#include "trace/trace_json.hpp"
#include "trace/trace_text.hpp"
#include "trace/trace_vcd.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace {

// The waveforms show the records alone.
class NoOperations : public TraceOperationSink {
public:
    void operation(const TraceOperation&, const TraceValues*) override {}
};

} // namespace

DecodedTrace readTrace(const TraceCommandOptions& options, TraceRecordSink* records, bool keepValues,
                       TraceOperationSink* operations)
{
    TraceDecodeOptions decodeOptions;
    decodeOptions.records = records;
    decodeOptions.keepValues = keepValues;
    decodeOptions.operations = operations;
    if (!options.base.empty())
        decodeOptions.base = parseBase(options.base);
    Input input(options.file, "FILE");
    TraceReader reader(decodeOptions);
    DecodedTrace decoded;
    try {
        std::vector<char> block(64 * 1024);
        while (const std::size_t got = input.read(block.data(), block.size()))
            reader.feed({block.data(), got});
        decoded = reader.finish();
    } catch (const NotATrace& foreign) {
        const std::string why = foreign.what();
        throw badInput(input.shown() + " is not a bus trace: its first record, line " +
                       std::to_string(foreign.line()) + ", " + why.substr(why.find(": ") + 2) +
                       "; darozo trace reads what --trace recorded");
    } catch (const DamagedTrace& damage) {
        throw badInput(input.shown() + " " + damage.what());
    }
    // The header line goes out in one write with a process's first records,
    // so a trace of comments alone says no more than an empty one.
    if (decoded.summary.records == 0)
        throw badInput(input.shown() + " holds no records, so no host reached the virtual board while tracing to "
                                       "it (or the trace was not recorded)");
    return decoded;
}

Exit printTrace(const TraceCommandOptions& options)
{
    if (options.vcd) {
        if (options.vcd->empty())
            throw badInput("--vcd: needs a file name");
        // Decoded whole before the file is touched: a damaged trace leaves
        // it as it was.
        TraceVcd vcd;
        NoOperations none;
        readTrace(options, &vcd, false, &none);
        writeFileAtomically(
            *options.vcd, [&vcd](const common::ContentWriter& write) { vcd.write(write); }, "--vcd");
        return Exit::success;
    }
    // The view goes to a file of its own as the trace is decoded, and out
    // only once all of it is: of a damaged trace, nothing.
    ScratchFile view("the view to print");
    const TraceOutput toView = [&view](std::string_view page) { view.append(page.data(), page.size()); };
    const bool keepValues = options.json || options.allWords;
    if (options.json) {
        TraceJsonView json(toView);
        json.finish(readTrace(options, nullptr, keepValues, &json).summary);
    } else {
        TraceTextView text({options.allWords}, toView);
        text.finish(readTrace(options, nullptr, keepValues, &text).summary);
    }
    const auto outputFailed = [] {
        return badInput("standard output cannot be written (" + std::string(std::strerror(errno)) + ")");
    };
    std::vector<char> page(64 * 1024);
    for (std::uint64_t done = 0; done < view.size();) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(page.size(), view.size() - done));
        view.read(done, page.data(), size);
        if (std::fwrite(page.data(), 1, size, stdout) != size)
            throw outputFailed();
        done += size;
    }
    if (std::fflush(stdout) != 0)
        throw outputFailed();
    return Exit::success;
}

void traceVirtualBoardTo(const std::string& file)
{
    if (file.empty())
        throw badInput("--trace: needs a file name");
    std::error_code error;
    const auto path = std::filesystem::absolute(file, error);
    if (error)
        throw badInput("--trace " + common::quoted(file) + ": " + error.message());
    setEnvironment(virt::trace::pathVariable, path.string());
}

} // namespace darozo::tool
