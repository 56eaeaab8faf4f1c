// The bus trace decoder and its outputs (tools/trace/trace_decoder.cpp). The input
// is the trace file. It is decoded whole, and again fed in blocks of sizes
// taken from its own bytes, which must make no difference; and once more
// with the board's base given, as --base does. Of each trace it accepts:
// the JSON output parses (JSON for Modern C++), and it and the text output
// agree with the decoded trace on the operations, their marks, the
// processes, records and port accesses; the text is printable; no record
// makes more than one operation. A refusal is a DamagedTrace that names a
// line of the input in a short, printable message. The VCD of a trace it
// accepts (trace_vcd.hpp) declares every identifier it changes, changes
// only 1-bit wires and strings, and its time stamps go forward. Decoded up to
// its damage, as `darozo trace` decodes it, a trace gives what the lines
// before the damage give alone, and the damage that the refusal names; the
// VCD so decoded holds what the lines before it give.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <bit>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_checks.hpp"
#include "trace/trace_decoder.hpp"
#include "trace/trace_json.hpp"
#include "trace/trace_text.hpp"
#include "trace/trace_vcd.hpp"

namespace {

using darozo::tool::DamagedTrace;
using darozo::tool::DecodedTrace;
using darozo::tool::TraceDecodeOptions;

constexpr const char* name = "trace decoder fuzzer";

struct Outcome {
    std::optional<DecodedTrace> trace;
    std::string refusal;
    std::size_t line = 0;
};

Outcome decodeWhole(std::string_view text, const TraceDecodeOptions& options)
{
    try {
        return {darozo::tool::decodeTrace(text, options), {}, 0};
    } catch (const DamagedTrace& damage) {
        return {std::nullopt, damage.what(), damage.line()};
    }
}

Outcome decodeInBlocks(std::string_view text)
{
    darozo::tool::TraceReader reader;
    try {
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t length = 1 + static_cast<unsigned char>(text[at]) % 61;
            reader.feed(text.substr(at, length));
            at += length;
        }
        return {reader.finish(), {}, 0};
    } catch (const DamagedTrace& damage) {
        return {std::nullopt, damage.what(), damage.line()};
    }
}

struct TextCounts {
    std::uint64_t operations = 0;
    std::uint64_t valueRows = 0;
    std::uint64_t marks = 0;
    std::uint64_t processes = 0;
    std::uint64_t records = 0;
    std::uint64_t accesses = 0;
};

// A row: seq (or seq range), pid, time, then the operation, a block's
// values under it ("0010: ..." or "first half ..."), or "! " and a mark under
// it. The summary line after a blank line.
TextCounts readText(const std::string& text)
{
    TextCounts counts;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    if (line.find("seq") == std::string::npos || line.find("operation") == std::string::npos)
        fuzz::fail(name, "the text does not start with its heading");
    while (std::getline(lines, line) && !line.empty()) {
        std::istringstream row(line);
        std::string seq, pid, time, first;
        if (!(row >> seq >> pid >> time >> first))
            fuzz::fail(name, "a row of the text lacks its columns");
        const bool values = first == "first" ||
                            (first.size() == 5 && first[4] == ':' &&
                             first.find_first_not_of("0123456789ABCDEF") == 4);
        ++(first == "!" ? counts.marks : values ? counts.valueRows : counts.operations);
    }
    if (!std::getline(lines, line))
        fuzz::fail(name, "the text has no summary");
    std::istringstream summary(line);
    std::string word, ignored;
    summary >> word >> counts.processes >> ignored >> counts.records >> ignored >> counts.accesses;
    if (word != "summary:" || !summary)
        fuzz::fail(name, "the summary line does not say the processes, records and port accesses");
    return counts;
}

// The lines of the trace, by number from 1.
std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines{{}};
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A board call shows the count its record gives, read here by strtoll.
void checkCallArguments(const DecodedTrace& trace, std::string_view text)
{
    std::vector<std::string_view> lines;
    for (const auto& operation : trace.operations) {
        if (operation.type != darozo::tool::TraceOperation::Type::call ||
            *operation.function < darozo::ports::PortCall::VexaMemoryRead)
            continue;
        if (lines.empty())
            lines = linesOf(text);
        const std::string line(lines.at(operation.line));
        const std::size_t arguments = line.rfind('\t');
        // The first word that gives it, as in any key=value field.
        std::size_t key = arguments + 1;
        if (line.compare(key, 6, "count=") != 0) {
            key = line.find(" count=", arguments);
            if (key != std::string::npos)
                ++key;
        }
        if (key == std::string::npos)
            fuzz::fail(name, "a transfer call decoded from a record without its count");
        key += 6;
        const std::string value = line.substr(key, line.find_first_of(" \r", key) - key);
        errno = 0;
        char* end = nullptr;
        const long long count = std::strtoll(value.c_str(), &end, 10);
        if (errno == 0 && *end == '\0' && count != operation.second)
            fuzz::fail(name, "a call shows another count than its record gives");
    }
}

void checkOutputs(const DecodedTrace& trace, std::string_view input)
{
    checkCallArguments(trace, input);
    const auto& summary = trace.summary;
    std::uint64_t marks = 0;
    for (const auto& operation : trace.operations)
        marks += static_cast<std::uint64_t>(std::popcount(operation.marks));
    if (trace.operations.size() > summary.records)
        fuzz::fail(name, "more operations than records");

    const std::string text = darozo::tool::traceText(trace);
    if (!fuzz::safeForATerminal(text, true))
        fuzz::fail(name, "the text output carries a control character or a stray byte");
    const TextCounts shown = readText(text);
    const auto blocks = static_cast<std::uint64_t>(
        std::count_if(trace.operations.begin(), trace.operations.end(), [](const auto& operation) {
            return operation.type == darozo::tool::TraceOperation::Type::block;
        }));
    if (shown.operations != trace.operations.size() || shown.valueRows != blocks || shown.marks != marks ||
        shown.processes != summary.processes || shown.records != summary.records ||
        shown.accesses != summary.accesses)
        fuzz::fail(name, "the text output and the decoded trace disagree");

    const std::string jsonText = darozo::tool::traceJson(trace);
    const auto json = nlohmann::json::parse(jsonText, nullptr, false);
    if (json.is_discarded())
        fuzz::fail(name, "the JSON output does not parse");
    const auto& operations = json.at("operations");
    std::uint64_t jsonMarks = 0;
    for (const auto& operation : operations)
        jsonMarks += operation.at("marks").size();
    // Every word of a block, within its format, the first and last few as the
    // text shows them.
    for (std::size_t at = 0; at < trace.operations.size() && at < operations.size(); ++at) {
        const auto& decoded = trace.operations[at];
        if (decoded.type != darozo::tool::TraceOperation::Type::block)
            continue;
        const auto& values = operations[at].at("values");
        if (values.size() != decoded.words)
            fuzz::fail(name, "a block's JSON values are not its words");
        constexpr std::size_t kept = darozo::tool::TraceOperation::keptValues;
        for (std::size_t word = 0; word < values.size(); ++word) {
            const auto value = values[word].get<std::uint64_t>();
            if (value >= (decoded.wide ? 1u << 24 : 1u << 16) ||
                (word < kept && value != decoded.firstValues[word]) ||
                (word + kept >= values.size() && value != decoded.lastValues[word % kept]))
                fuzz::fail(name, "a block's JSON value is not the word the decoder kept");
        }
    }
    const auto& jsonSummary = json.at("summary");
    if (operations.size() != shown.operations || jsonMarks != shown.marks ||
        jsonSummary.at("processes").get<std::uint64_t>() != shown.processes ||
        jsonSummary.at("records").get<std::uint64_t>() != shown.records ||
        jsonSummary.at("accesses").get<std::uint64_t>() != shown.accesses)
        fuzz::fail(name, "the JSON output and the text output disagree");
}

// Only a trace without a record may be refused as a whole (line 0).
void checkRefusal(const Outcome& outcome, std::string_view text)
{
    fuzz::checkMessage(name, outcome.refusal);
    const auto lines = linesOf(text);
    const bool anyRecord = std::any_of(lines.begin(), lines.end(), [](std::string_view line) {
        return !line.empty() && line != "\r" && line[0] != '#';
    });
    if ((outcome.line == 0 && anyRecord) || outcome.line >= lines.size())
        fuzz::fail(name, "a refusal names no line of the trace");
}

void check(const Outcome& outcome, std::string_view text)
{
    if (outcome.trace)
        checkOutputs(*outcome.trace, text);
    else
        checkRefusal(outcome, text);
}

} // namespace

void checkVcd(std::string_view text)
{
    darozo::tool::TraceVcd vcd;
    TraceDecodeOptions options;
    options.records = &vcd;
    try {
        darozo::tool::decodeTrace(text, options);
    } catch (const DamagedTrace&) {
        return;
    }
    std::istringstream lines(vcd.text());
    std::vector<std::string> wires;
    std::vector<std::string> strings;
    bool defined = false;
    std::optional<std::uint64_t> time;
    const auto known = [](const std::vector<std::string>& ids, const std::string& id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first, second, third, fourth;
        words >> first >> second >> third >> fourth;
        if (!defined) {
            if (first == "$var")
                (second == "wire" ? wires : strings).push_back(fourth);
            defined = first == "$enddefinitions";
            continue;
        }
        if (line.empty())
            fuzz::fail(name, "an empty line in the VCD");
        if (line[0] == '#') {
            const std::uint64_t next = std::strtoull(line.c_str() + 1, nullptr, 10);
            if (time && next <= *time)
                fuzz::fail(name, "a VCD time stamp that does not go forward");
            time = next;
        } else if (line == "$dumpvars" || line == "$end") {
        } else if (line[0] == 's') {
            if (!known(strings, second) || !third.empty())
                fuzz::fail(name, "a VCD string change of no string signal");
        } else if ((line[0] != '0' && line[0] != '1' && line[0] != 'x') || !known(wires, line.substr(1))) {
            fuzz::fail(name, "a VCD line that is no change of a declared wire");
        }
    }
    if (!defined || !time)
        fuzz::fail(name, "a VCD without its definitions or a time stamp");
}

// The lines of `text` before line `line` (counted from 1), each with its
// line end.
std::string_view linesBefore(std::string_view text, std::size_t line)
{
    std::size_t end = 0;
    for (std::size_t number = 1; number < line; ++number)
        end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

void checkUpToDamage(std::string_view text, const Outcome& whole)
{
    TraceDecodeOptions options;
    options.upToDamage = true;
    DecodedTrace partial = darozo::tool::decodeTrace(text, options);
    if (whole.trace) {
        if (partial.damage || darozo::tool::traceJson(partial) != darozo::tool::traceJson(*whole.trace))
            fuzz::fail(name, "a whole trace decodes otherwise up to its damage");
        return;
    }
    if (!partial.damage || partial.damage->line != whole.line ||
        "line " + std::to_string(whole.line) + ": " + partial.damage->message != whole.refusal)
        fuzz::fail(name, "decoded up to its damage, a trace stops elsewhere than its refusal says");
    checkOutputs(partial, text);
    const std::string_view before = linesBefore(text, whole.line);
    const Outcome alone = decodeWhole(before, {});
    DecodedTrace undamaged = std::move(partial);
    undamaged.damage.reset();
    if (!alone.trace || darozo::tool::traceJson(undamaged) != darozo::tool::traceJson(*alone.trace))
        fuzz::fail(name, "decoded up to its damage, a trace gives other than the lines before the damage");

}

// The VCD refuses records of its own (a time past 2^62 ns): where it
// stops, it holds what the lines before give alone.
void checkVcdUpToDamage(std::string_view text)
{
    darozo::tool::TraceVcd partial;
    TraceDecodeOptions options;
    options.upToDamage = true;
    options.records = &partial;
    const DecodedTrace decoded = darozo::tool::decodeTrace(text, options);
    darozo::tool::TraceVcd alone;
    TraceDecodeOptions strict;
    strict.records = &alone;
    try {
        darozo::tool::decodeTrace(decoded.damage ? linesBefore(text, decoded.damage->line) : text, strict);
    } catch (const DamagedTrace&) {
        fuzz::fail(name, "the lines before the damage are refused with a VCD");
    }
    if (partial.text() != alone.text())
        fuzz::fail(name, "the VCD up to the damage differs from the VCD of the lines before it");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Outcome whole = decodeWhole(text, {});
    check(whole, text);

    const Outcome blocks = decodeInBlocks(text);
    if (whole.trace.has_value() != blocks.trace.has_value() || whole.refusal != blocks.refusal)
        fuzz::fail(name, "the trace decodes otherwise in blocks");
    if (whole.trace && darozo::tool::traceJson(*whole.trace) != darozo::tool::traceJson(*blocks.trace))
        fuzz::fail(name, "the trace decodes to other operations in blocks");
    if (whole.trace) {
        // As darozo trace prints: each operation handed on as it is decoded.
        std::string streamed;
        darozo::tool::TraceJsonView view([&streamed](std::string_view page) { streamed += page; });
        TraceDecodeOptions options;
        options.operations = &view;
        view.finish(darozo::tool::decodeTrace(text, options).summary);
        if (streamed != darozo::tool::traceJson(*whole.trace))
            fuzz::fail(name, "the JSON printed as the trace is decoded differs from the whole trace's");
    }

    check(decodeWhole(text, {0x0300}), text);
    checkVcd(text);
    checkUpToDamage(text, whole);
    checkVcdUpToDamage(text);
    return 0;
}
