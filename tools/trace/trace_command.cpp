#include "trace/trace_command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <iostream>
#include <optional>
#include <filesystem>
#include <vector>

#include "base/board_region.hpp"
#include "base/files.hpp"
#include "base/system.hpp"
#include "trace/trace_decoder.hpp"
#include "trace_file.hpp"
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

std::string damageText(const std::string& shownFile, const TraceDamage& damage)
{
    return shownFile + " line " + std::to_string(damage.line) + ": " + damage.message;
}

} // namespace

DecodedTrace readTrace(const TraceCommandOptions& options, TraceRecordSink* records, bool keepValues,
                       TraceOperationSink* operations)
{
    TraceDecodeOptions decodeOptions;
    decodeOptions.records = records;
    decodeOptions.keepValues = keepValues;
    decodeOptions.operations = operations;
    decodeOptions.upToDamage = true;
    if (!options.base.empty())
        decodeOptions.base = parseBase(options.base);
    Input input(options.file, "FILE");
    TraceReader reader(decodeOptions);
    std::vector<char> block(64 * 1024);
    while (!reader.stopped()) {
        const std::size_t got = input.read(block.data(), block.size());
        if (got == 0)
            break;
        reader.feed({block.data(), got});
    }
    DecodedTrace decoded = reader.finish();
    if (decoded.damage && decoded.summary.records == 0) {
        if (decoded.damage->notATrace)
            throw badInput(input.shown() + " is not a bus trace: its first record, line " +
                           std::to_string(decoded.damage->line) + ", " + decoded.damage->message +
                           "; darozo trace reads what --trace recorded");
        throw badInput(damageText(input.shown(), *decoded.damage));
    }
    // The header line goes out in one write with a process's first records,
    // so a trace of comments alone says no more than an empty one.
    if (decoded.summary.records == 0)
        throw badInput(input.shown() + " holds no records, so no host reached the virtual board while tracing to "
                                       "it (or the trace was not recorded)");
    return decoded;
}

namespace {

// What is read of a trace up to its damage is shown as a whole one would
// be; the status and a line on standard error say that it stops early.
Exit endOfReading(const TraceCommandOptions& options, const DecodedTrace& decoded)
{
    if (!decoded.damage)
        return Exit::success;
    const std::uint64_t records = decoded.summary.records;
    std::cerr << "darozo: " << damageText(Input::shownAs(options.file, "FILE"), *decoded.damage)
              << "; read up to there: " << records << (records == 1 ? " record" : " records") << "\n";
    return Exit::badInput;
}

} // namespace

Exit printTrace(const TraceCommandOptions& options)
{
    if (options.vcd) {
        if (options.vcd->empty())
            throw badInput("--vcd: needs a file name");
        // Decoded before the file is touched: a trace that yields nothing
        // leaves it as it was; a damaged one gives what comes before the damage.
        TraceVcd vcd;
        NoOperations none;
        const DecodedTrace decoded = readTrace(options, &vcd, false, &none);
        writeFileAtomically(
            *options.vcd, [&vcd](const common::ContentWriter& write) { vcd.write(write); }, "--vcd");
        return endOfReading(options, decoded);
    }
    // The view goes to a file of its own as the trace is decoded, and out
    // only once all of it is (up to its damage, if it has any).
    ScratchFile view("the view to print");
    const TraceOutput toView = [&view](std::string_view page) { view.append(page.data(), page.size()); };
    const bool keepValues = options.json || options.allWords;
    DecodedTrace decoded;
    if (options.json) {
        TraceJsonView json(toView);
        decoded = readTrace(options, nullptr, keepValues, &json);
        json.finish(decoded.summary, decoded.damage);
    } else {
        TraceTextView text({options.allWords}, toView);
        decoded = readTrace(options, nullptr, keepValues, &text);
        text.finish(decoded.summary, decoded.damage);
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
    return endOfReading(options, decoded);
}

std::filesystem::path recordTraceTo(const std::string& file, bool openNow)
{
    if (file.empty())
        throw badInput("--trace: needs a file name");
    std::error_code error;
    const auto path = std::filesystem::absolute(file, error);
    if (error)
        throw badInput("--trace " + common::quoted(file) + ": " + error.message());
    if (openNow)
        openTraceFile(path, file);
    setEnvironment(virt::trace::pathVariable, path.string());
    return path;
}

void openTraceFile(const std::filesystem::path& trace, const std::string& given)
{
    // As --output is: refused before the command or the host starts, not
    // found untraced after it.
    try {
        const virt::TraceFile opened(trace);
    } catch (const std::exception& refusal) {
        throw badInput("--trace " + common::quoted(given) + ": " + refusal.what());
    }
}

std::uint64_t traceFileEnd(const std::filesystem::path& trace)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(trace, error);
    return error ? 0 : size;
}

std::vector<virt::LostTrace> tracesCutSince(const std::filesystem::path& trace, std::uint64_t from)
{
    std::ifstream in(trace, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    TraceDecodeOptions options;
    options.upToDamage = true;
    TraceReader reader(options);
    std::vector<char> block(64 * 1024);
    while (in && !reader.stopped()) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        reader.feed({block.data(), static_cast<std::size_t>(in.gcount())});
    }
    const DecodedTrace decoded = reader.finish();
    std::vector<virt::LostTrace> lost;
    std::unordered_map<std::uint64_t, std::string> programs;
    for (const auto& operation : decoded.operations) {
        if (operation.type == TraceOperation::Type::begin)
            programs[operation.pid] = operation.detail;
        else if (operation.type == TraceOperation::Type::cut)
            lost.push_back({operation.pid, programs[operation.pid], trace.string(),
                            virt::traceCutReason(trace.string(), operation.detail, operation.error, operation.seq)});
    }
    return lost;
}

} // namespace darozo::tool
