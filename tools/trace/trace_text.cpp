#include "trace/trace_text.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "board/board_layout.hpp"
#include "board/board_state.hpp"
#include "numbers.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace {

using common::escaped;
using common::hex;
using ports::isBoardCall;
using ports::isTransfer;
using ports::PortCall;
using Operation = TraceOperation;
using Type = TraceOperation::Type;

std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

std::string plural(std::uint64_t count, std::string_view one, std::string_view many)
{
    return number(count) + " " + std::string(count == 1 ? one : many);
}

std::string formatName(bool wide)
{
    return wide ? "24-bit" : "16-bit";
}

std::string seqRange(const Operation& operation)
{
    if (operation.seq == operation.lastSeq)
        return number(operation.seq);
    return number(operation.seq) + "-" + number(operation.lastSeq);
}

std::string seconds(std::uint64_t nanoseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(nanoseconds / 1000000000u),
                  static_cast<unsigned long long>(nanoseconds % 1000000000u / 1000u));
    return text;
}

// Milliseconds to the microsecond, as the work of a state file takes.
std::string duration(std::uint64_t nanoseconds)
{
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%03llu ms", static_cast<unsigned long long>(nanoseconds / 1000000u),
                  static_cast<unsigned long long>(nanoseconds % 1000000u / 1000u));
    return text;
}

bool insideCall(const Operation& operation)
{
    return operation.type != Type::call && operation.function && isBoardCall(*operation.function);
}

std::string via(const Operation& operation)
{
    if (!operation.function || isBoardCall(*operation.function))
        return "";
    return " (" + std::string(ports::nameOf(*operation.function)) + ")";
}

std::string callArguments(const Operation& operation)
{
    switch (*operation.function) {
    case PortCall::VexaPortSet:
        return "base=" + hex(static_cast<std::uint16_t>(operation.first), 4);
    case PortCall::VexaReset:
        return "";
    default:
        return "address=" + hex(static_cast<std::uint16_t>(operation.first), 4) + " count=" +
               std::to_string(operation.second) + (operation.nullBuffer ? " buffer=null" : "");
    }
}

// The register a byte at `offset` from the base belongs to: each is a word.
std::string registerName(std::uint16_t offset)
{
    const char* name = "reset register";
    if ((offset & ~1u) == board::dataRegisterOffset)
        name = "data register";
    else if ((offset & ~1u) == board::addressRegisterOffset)
        name = "address register";
    return std::string((offset & 1u) != 0 ? "the high byte of the board's " : "the board's ") + name;
}

std::string describe(const Operation& operation)
{
    switch (operation.type) {
    case Type::begin:
        return "begin: " + escaped(operation.detail) + ", started " + escaped(operation.started) +
               (operation.realBoard ? ", the real board at " : ", the board at ") + hex(operation.value, 4);
    case Type::call: {
        std::string text = std::string(ports::nameOf(*operation.function)) + "(" + callArguments(operation) + ")";
        if (*operation.function == PortCall::VexaPortSet) {
            board::BoardState state;
            board::selectBoard(state, static_cast<std::int16_t>(operation.first));
            const auto base = static_cast<std::uint16_t>(operation.first);
            if (!state.selected())
                text += ": selects no board";
            else
                text += (base == operation.boardBase ? ": selects the board at " : ": selects a board at ") + hex(base, 4);
        } else if (isTransfer(*operation.function) && (operation.second <= 0 || operation.nullBuffer)) {
            text += ": moves no word";
        }
        return text;
    }
    case Type::address: {
        const bool wide = (operation.value & board::wideFormatFlag) == 0;
        std::string text = "address load " + hex(operation.value, 4) + ": word " +
                           hex(operation.value & board::wordAddressMask, 4) + ", " + formatName(wide) + " words";
        if (operation.value > (board::wordAddressMask | board::wideFormatFlag))
            text += ", bit 15 set";
        return text + via(operation);
    }
    case Type::block: {
        std::string text = operation.write ? "write " : "read ";
        const std::string kind = formatName(operation.wide) + (operation.words == 1 ? " word " : " words ");
        if (operation.words > 0) {
            const auto last =
                static_cast<std::uint16_t>((operation.firstWord + operation.words - 1) & board::wordAddressMask);
            text += number(operation.words) + " " + kind + hex(operation.firstWord, 4);
            if (operation.words > 1)
                text += "-" + hex(last, 4);
            if (operation.halfWord)
                text += " and the first half of the next";
        } else {
            text += "the first half of a 24-bit word at " + hex(operation.firstWord, 4);
        }
        return text + " in " + plural(operation.cycles, "port cycle", "port cycles") + via(operation);
    }
    case Type::reset:
        return "reset" + via(operation);
    case Type::access: {
        std::string text = operation.out ? "write " : "read ";
        text += operation.byte ? "byte " + hex(operation.value, 2) : "word " + hex(operation.value, 4);
        text += (operation.out ? " to " : " from ") + hex(operation.port, 4);
        if (operation.repeat > 1)
            text += ", " + number(operation.repeat) + " times";
        return text + via(operation);
    }
    case Type::cut:
        if (!operation.error.empty())
            return "cut: the system refused the trace file (" + escaped(operation.error) +
                   "); the rest of this process's records are not in it";
        return "cut: the trace reached its limit of " + escaped(operation.detail) +
               " bytes; the rest of this process's records are not in it";
    case Type::board:
        return "the virtual board's own work: " + escaped(operation.detail) + ", " + duration(operation.tookNs) +
               ", left out of the host's time";
    }
    return "";
}

} // namespace

std::string traceMarkText(const Operation& operation, TraceMark mark)
{
    const auto offset = static_cast<std::uint16_t>(operation.port - operation.boardBase);
    switch (mark) {
    case TraceMark::unneededAddressWrite:
        if (operation.replacedBy != 0)
            return "address write not needed: no word moved before record " + number(operation.replacedBy) +
                   " replaced it";
        return "address write not needed: the address register already held " + hex(operation.heldValue, 4);
    case TraceMark::byteAccess:
        return "byte access to " + registerName(offset) + ", which takes words only";
    case TraceMark::wrap: {
        // The register counts on from the last word of the format.
        const auto after = static_cast<std::uint16_t>(
            (board::lastWordAddress | (operation.wide ? 0 : board::wideFormatFlag)) + 1);
        return "the transfer runs past word address " + hex(board::lastWordAddress, 4) +
               ": the address register steps to " + hex(after, 4) + ", word 0 in " +
               formatName((after & board::wideFormatFlag) == 0) + " words";
    }
    case TraceMark::noDevice:
        return "no device answers at " + hex(operation.port, 4) + ": the read gives all ones";
    case TraceMark::noBoardSelected:
        return operation.type == Type::call ? "no board selected: the call does nothing"
                                            : "no board selected (no VexaPortSet, or a VexaReset since)";
    case TraceMark::boardElsewhere:
        return "the board sits at " + hex(operation.boardBase, 4) + ": the transfers find no device at " +
               hex(static_cast<std::uint16_t>(operation.first), 4);
    case TraceMark::splitWord:
        return "between the two halves of a 24-bit word: the first half is lost";
    case TraceMark::count:
        break;
    }
    return "";
}

namespace {

std::string rowStart(const Operation& operation)
{
    char text[64];
    std::snprintf(text, sizeof text, "%13s %7llu %12s  ", seqRange(operation).c_str(),
                  static_cast<unsigned long long>(operation.pid), seconds(operation.timeNs).c_str());
    return text;
}

void appendSummaryText(std::string& out, const TraceSummary& summary)
{
    out += "\nsummary: " + plural(summary.processes, "process", "processes") + ", " +
           plural(summary.records, "record", "records") + ", " +
           plural(summary.accesses, "port access", "port accesses") + "\n";
    out += "  words moved      words  port cycles  per word  protocol minimum\n";
    for (const bool wide : {false, true}) {
        for (const bool write : {false, true}) {
            const auto& flow = summary.flows[wide][write];
            char perWord[32] = "-";
            if (flow.words != 0)
                std::snprintf(perWord, sizeof perWord, "%.2f",
                              static_cast<double>(flow.cycles) / static_cast<double>(flow.words));
            char row[160];
            std::snprintf(row, sizeof row, "  %s %-5s %10llu %12llu %9s %17u\n", formatName(wide).c_str(),
                          write ? "write" : "read", static_cast<unsigned long long>(flow.words),
                          static_cast<unsigned long long>(flow.cycles), perWord, wide ? 2u : 1u);
            out += row;
        }
    }
    out += "  (port cycles count the data register accesses and the address writes that led to them)\n";
    out += "  address writes: " + number(summary.addressWrites) + ", not needed: " +
           number(summary.unneededAddressWrites) + "\n";
    out += "  resets: " + number(summary.resets) + "\n";
    out += "  other port accesses: " + number(summary.otherAccesses) + "\n";
    if (summary.cuts != 0)
        out += "  cut: " + plural(summary.cuts, "process", "processes") + "\n";
    if (summary.boardWorkNs != 0)
        out += "  the virtual board's own work: " + duration(summary.boardWorkNs) +
               ", left out of the times above\n";
    if (summary.realBoardProcesses != 0)
        out += "  the real board: " + plural(summary.realBoardProcesses, "process", "processes") +
               "; only the accesses made through the library are recorded, not a host's own IN and OUT\n";
    std::string marks;
    for (std::size_t mark = 0; mark < summary.marks.size(); ++mark) {
        if (summary.marks[mark] != 0)
            marks += (marks.empty() ? "" : ", ") + number(summary.marks[mark]) + " " +
                     std::string(traceMarkNames[mark]);
    }
    out += "  marks: " + (marks.empty() ? std::string("none") : marks) + "\n";
}

} // namespace

void forEachValues(const TraceValues* kept, const Operation& block,
                   const std::function<void(const std::uint32_t* values, std::size_t count, std::uint64_t first)>& use)
{
    if (kept == nullptr)
        throw std::logic_error("the trace was decoded without its values");
    constexpr std::size_t chunk = 4096;
    std::vector<std::uint32_t> values(std::min<std::size_t>(chunk, block.words));
    std::uint64_t done = 0;
    for (const auto& run : block.valueRuns) {
        for (std::uint64_t inRun = 0; inRun < run.count;) {
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, run.count - inRun));
            kept->read(run.first + inRun, values.data(), count);
            use(values.data(), count, done);
            inRun += count;
            done += count;
        }
    }
}

namespace {

constexpr std::size_t valuesPerRow = 8;

int valueDigits(const Operation& block)
{
    return block.wide ? 6 : 4;
}

std::string wordAddress(const Operation& block, std::uint64_t index)
{
    return hex((block.firstWord + index) & board::wordAddressMask, 4).substr(2) + ":";
}

void appendValue(std::string& out, const Operation& block, std::uint32_t value)
{
    out += ' ';
    out += hex(value, valueDigits(block)).substr(2);
}

std::string halfText(const Operation& block)
{
    return (block.words == 0 ? "first half " : " + first half ") + hex(block.halfValue, 4).substr(2);
}

// A block's words as a dump shows them, in rows led by the word address:
// one row of the first and last few, or every word.
void appendValues(TracePages& pages, const TraceValues* kept, const Operation& block, const std::string& start,
                  bool allWords)
{
    std::string& out = pages.text();
    const std::string lead = start + "  ";
    if (!allWords || block.words == 0) {
        out += lead;
        if (block.words != 0)
            out += wordAddress(block, 0);
        const std::size_t ends = Operation::keptValues;
        const std::size_t words = block.words;
        const std::size_t firstShown = words <= 2 * ends ? words : ends;
        for (std::size_t index = 0; index < firstShown; ++index)
            appendValue(out, block, index < ends ? block.firstValues[index] : block.lastValues[index % ends]);
        if (firstShown < words) {
            out += " ... " + number(words - 2 * ends) + " more ... " + wordAddress(block, words - ends);
            for (std::size_t index = words - ends; index < words; ++index)
                appendValue(out, block, block.lastValues[index % ends]);
        }
        if (block.halfWord)
            out += halfText(block);
        out += '\n';
        return;
    }
    forEachValues(kept, block, [&](const std::uint32_t* values, std::size_t count, std::uint64_t first) {
        for (std::size_t at = 0; at < count; ++at) {
            const std::uint64_t index = first + at;
            if (index % valuesPerRow == 0) {
                if (index != 0)
                    out += '\n';
                out += lead + wordAddress(block, index);
            }
            appendValue(out, block, values[at]);
        }
        pages.turn();
    });
    if (block.halfWord)
        out += halfText(block);
    out += '\n';
}

} // namespace

TraceTextView::TraceTextView(const TraceTextOptions& options, TraceOutput output)
    : options_(options), pages_(std::move(output))
{
    pages_.text() += "          seq     pid       time_s  operation\n";
}

void TraceTextView::operation(const Operation& operation, const TraceValues* values)
{
    std::string& out = pages_.text();
    const std::string start = rowStart(operation);
    const std::string indent = insideCall(operation) ? "  " : "";
    out += start + indent + describe(operation) + "\n";
    if (operation.type == Type::block)
        appendValues(pages_, values, operation, start + indent, options_.allWords);
    for (unsigned mark = 0; mark < static_cast<unsigned>(TraceMark::count); ++mark) {
        if (operation.has(static_cast<TraceMark>(mark)))
            out += start + indent + "  ! " + traceMarkText(operation, static_cast<TraceMark>(mark)) + "\n";
    }
    pages_.turn();
}

void TraceTextView::finish(const TraceSummary& summary, const std::optional<TraceDamage>& damage)
{
    std::string& out = pages_.text();
    appendSummaryText(out, summary);
    if (damage)
        out += "stopped at line " + number(damage->line) + ", damaged: " + escaped(damage->message) +
               "; the records before it are shown\n";
    pages_.flush();
}

void writeTraceText(const DecodedTrace& trace, const TraceTextOptions& options, const TraceOutput& output)
{
    TraceTextView view(options, output);
    for (const Operation& operation : trace.operations)
        view.operation(operation, trace.values.get());
    view.finish(trace.summary, trace.damage);
}

std::string traceText(const DecodedTrace& trace, const TraceTextOptions& options)
{
    std::string text;
    writeTraceText(trace, options, [&text](std::string_view page) { text += page; });
    return text;
}

} // namespace darozo::tool
