#include "trace/trace_json.hpp"

#include <cstdio>

#include "board/board_layout.hpp"
#include "trace_format.hpp"
#include "trace/trace_text.hpp"
#include "user_text.hpp"

// Numbers as numbers, names as in the text.
namespace darozo::tool {

namespace {

using ports::isTransfer;
using ports::PortCall;
using Operation = TraceOperation;
using Type = TraceOperation::Type;

// Control characters as \u escapes, which mean the same to a JSON reader and
// nothing to a terminal; a byte that is not UTF-8 (JSON text is) as U+FFFD.
void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    while (!text.empty()) {
        const common::Utf8Character character = common::firstCharacter(text);
        if (character.length == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        if (text[0] == '"' || text[0] == '\\') {
            out += '\\';
            out += text[0];
        } else if (common::isControl(character.code)) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(character.code));
            out += code;
        } else {
            out.append(text.substr(0, character.length));
        }
        text.remove_prefix(character.length);
    }
    out += '"';
}

class JsonObject {
public:
    explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
    ~JsonObject() { out_ += '}'; }
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;

    std::string& key(std::string_view name)
    {
        if (!first_)
            out_ += ',';
        first_ = false;
        appendJsonString(out_, name);
        out_ += ':';
        return out_;
    }
    void put(std::string_view name, std::uint64_t value) { key(name) += std::to_string(value); }
    void putSigned(std::string_view name, std::int64_t value) { key(name) += std::to_string(value); }
    void put(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
    void put(std::string_view name, std::string_view value) { appendJsonString(key(name), value); }
    void put(std::string_view name, const char* value) { put(name, std::string_view(value)); }

private:
    std::string& out_;
    bool first_ = true;
};

std::string_view typeName(Type type)
{
    static constexpr std::array<std::string_view, 8> names{"begin", "call",   "address", "block",
                                                           "reset", "access", "cut",     "board"};
    return names[static_cast<std::size_t>(type)];
}

void appendJsonOperation(TracePages& pages, const TraceValues* kept, const Operation& operation)
{
    std::string& out = pages.text();
    JsonObject object(out);
    object.put("type", typeName(operation.type));
    object.put("pid", operation.pid);
    object.put("seq", operation.seq);
    object.put("last_seq", operation.lastSeq);
    object.put("time_ns", operation.timeNs);
    object.put("line", std::uint64_t{operation.line});
    if (operation.function)
        object.put("function", ports::nameOf(*operation.function));
    switch (operation.type) {
    case Type::begin:
        object.put("base", std::uint64_t{operation.value});
        object.put("board", operation.realBoard ? "real" : "virtual");
        object.put("program", operation.detail);
        object.put("started", operation.started);
        break;
    case Type::call: {
        std::string& arguments = object.key("arguments");
        JsonObject values(arguments);
        if (*operation.function == PortCall::VexaPortSet) {
            values.put("base", std::uint64_t{static_cast<std::uint16_t>(operation.first)});
        } else if (isTransfer(*operation.function)) {
            values.put("address", std::uint64_t{static_cast<std::uint16_t>(operation.first)});
            values.putSigned("count", operation.second);
            values.put("null_buffer", operation.nullBuffer);
        }
        break;
    }
    case Type::address:
        object.put("value", std::uint64_t{operation.value});
        object.put("word", static_cast<std::uint64_t>(operation.value & board::wordAddressMask));
        object.put("format", std::uint64_t{(operation.value & board::wideFormatFlag) == 0 ? 24u : 16u});
        break;
    case Type::block:
        object.put("direction", operation.write ? "write" : "read");
        object.put("format", std::uint64_t{operation.wide ? 24u : 16u});
        object.put("first_word", std::uint64_t{operation.firstWord});
        object.put("words", std::uint64_t{operation.words});
        object.put("cycles", std::uint64_t{operation.cycles});
        object.put("half_word", operation.halfWord);
        if (operation.halfWord)
            object.put("half_value", std::uint64_t{operation.halfValue});
        else
            object.key("half_value") += "null";
        {
            std::string& values = object.key("values");
            values += '[';
            forEachValues(kept, operation, [&](const std::uint32_t* words, std::size_t count, std::uint64_t first) {
                for (std::size_t at = 0; at < count; ++at) {
                    if (first + at != 0)
                        values += ',';
                    values += std::to_string(words[at]);
                }
                pages.turn();
            });
            values += ']';
        }
        break;
    case Type::reset:
        break;
    case Type::access:
        object.put("direction", operation.out ? "out" : "in");
        object.put("width", std::uint64_t{operation.byte ? 8u : 16u});
        object.put("port", std::uint64_t{operation.port});
        object.put("value", std::uint64_t{operation.value});
        object.put("repeat", std::uint64_t{operation.repeat});
        break;
    case Type::cut:
        object.put("limit", operation.detail);
        if (!operation.error.empty())
            object.put("error", operation.error);
        break;
    case Type::board:
        object.put("work", operation.detail);
        object.put("took_ns", operation.tookNs);
        break;
    }
    std::string& marks = object.key("marks");
    marks += '[';
    bool first = true;
    for (unsigned mark = 0; mark < static_cast<unsigned>(TraceMark::count); ++mark) {
        if (!operation.has(static_cast<TraceMark>(mark)))
            continue;
        if (!first)
            marks += ',';
        first = false;
        JsonObject entry(marks);
        entry.put("mark", traceMarkNames[mark]);
        entry.put("text", traceMarkText(operation, static_cast<TraceMark>(mark)));
    }
    marks += ']';
}

void appendJsonSummary(std::string& out, const TraceSummary& summary)
{
    JsonObject object(out);
    object.put("processes", summary.processes);
    object.put("records", summary.records);
    object.put("accesses", summary.accesses);
    std::string& flows = object.key("flows");
    flows += '[';
    for (const bool wide : {false, true}) {
        for (const bool write : {false, true}) {
            if (wide || write)
                flows += ',';
            JsonObject flow(flows);
            flow.put("format", std::uint64_t{wide ? 24u : 16u});
            flow.put("direction", write ? "write" : "read");
            flow.put("words", summary.flows[wide][write].words);
            flow.put("cycles", summary.flows[wide][write].cycles);
            flow.put("minimum_cycles_per_word", std::uint64_t{wide ? 2u : 1u});
        }
    }
    flows += ']';
    object.put("address_writes", summary.addressWrites);
    object.put("unneeded_address_writes", summary.unneededAddressWrites);
    object.put("resets", summary.resets);
    object.put("other_accesses", summary.otherAccesses);
    object.put("cuts", summary.cuts);
    object.put("board_work_ns", summary.boardWorkNs);
    object.put("real_board_processes", summary.realBoardProcesses);
    std::string& marks = object.key("marks");
    JsonObject counts(marks);
    for (std::size_t mark = 0; mark < summary.marks.size(); ++mark)
        counts.put(traceMarkNames[mark], summary.marks[mark]);
}

} // namespace

TraceJsonView::TraceJsonView(TraceOutput output) : pages_(std::move(output))
{
    // Piece by piece: "literal" + a temporary trips GCC 12's -Wrestrict in
    // optimised builds.
    std::string& out = pages_.text();
    out += "{\"format\":";
    out += std::to_string(virt::trace::formatVersion);
    out += ",\"operations\":[\n";
}

void TraceJsonView::operation(const Operation& operation, const TraceValues* values)
{
    if (any_)
        pages_.text() += ",\n";
    any_ = true;
    appendJsonOperation(pages_, values, operation);
    pages_.turn();
}

void TraceJsonView::finish(const TraceSummary& summary, const std::optional<TraceDamage>& damage)
{
    std::string& out = pages_.text();
    out += "\n],\"summary\":";
    appendJsonSummary(out, summary);
    if (damage) {
        out += ",\"damage\":";
        JsonObject where(out); // closed at the end of this block
        where.put("line", std::uint64_t{damage->line});
        where.put("message", damage->message);
    }
    out += "}\n";
    pages_.flush();
}

void writeTraceJson(const DecodedTrace& trace, const TraceOutput& output)
{
    TraceJsonView view(output);
    for (const Operation& operation : trace.operations)
        view.operation(operation, trace.values.get());
    view.finish(trace.summary, trace.damage);
}

std::string traceJson(const DecodedTrace& trace)
{
    std::string text;
    writeTraceJson(trace, [&text](std::string_view page) { text += page; });
    return text;
}

} // namespace darozo::tool
