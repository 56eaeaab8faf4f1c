#include "trace/trace_command.hpp"

#include <cstdio>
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

DecodedTrace readTrace(const TraceCommandOptions& options, TraceRecordSink* records)
{
    TraceDecodeOptions decodeOptions;
    decodeOptions.records = records;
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
        TraceVcd vcd;
        readTrace(options, &vcd);
        writeFileAtomically(*options.vcd, vcd.text(), "--vcd");
        return Exit::success;
    }
    const DecodedTrace decoded = readTrace(options);
    const std::string out = options.json ? traceJson(decoded) : traceText(decoded);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return Exit::success;
}

void recordTraceTo(const std::string& file)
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
