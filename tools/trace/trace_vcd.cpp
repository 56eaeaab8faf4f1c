#include "trace/trace_vcd.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <queue>
#include <string_view>
#include <utility>

namespace darozo::tool {

namespace {

constexpr std::uint8_t noFunction = 0xFF;

// Two records of a process closer than this are drawn this far apart, so
// that every pulse rises and falls at times of its own.
constexpr std::uint64_t slot = 2;

// The signals of a scope, in the order they are declared.
enum Signal : unsigned { readStrobe, writeStrobe, widthBits, portBits = widthBits + 5, dataBits = portBits + 16,
                         addressBits = dataBits + 16, exportName = addressBits + 16, pidName, signalCount };

// VCD identifiers, short and from characters that no reader takes for a
// value or a keyword: Debian's sigrok skips a string value change but reads
// its identifier on as a token of its own, so a leading 0, 1, x or z would
// become a change of some other wire (and b, r, s, # or $ a vector, a real,
// a string, a time stamp or a keyword).
constexpr std::string_view excluded = "01xXzZbBrRsS#$";

constexpr auto alphabet = [] {
    std::array<char, 94 - excluded.size()> all{};
    std::size_t at = 0;
    for (char c = '!'; c <= '~'; ++c) {
        if (excluded.find(c) == std::string_view::npos)
            all[at++] = c;
    }
    return all;
}();

void appendIdentifier(std::string& out, std::size_t index)
{
    do {
        out += alphabet[index % alphabet.size()];
        index /= alphabet.size();
    } while (index != 0);
}

struct Bus {
    std::string_view name;
    Signal first;
    unsigned bits;
};
constexpr std::array<Bus, 4> buses{{
    {"width", widthBits, 5},
    {"port", portBits, 16},
    {"data", dataBits, 16},
    {"address", addressBits, 16},
}};
enum BusIndex : std::size_t { widthBus, portBus, dataBus, addressBus };

// What a scope's wires hold; a bus with no value yet is all x.
struct Shown {
    std::array<std::optional<std::uint16_t>, buses.size()> bus;
    std::uint8_t function = noFunction;
};

class Writer {
public:
    Writer(std::size_t scopes, const TraceOutput& output) : pages_(output), out(pages_.text()), shown_(scopes) {}
    void turn() { pages_.turn(); }
    void flush() { pages_.flush(); }

    void id(std::uint32_t scope, unsigned signal) { appendIdentifier(out, std::size_t{scope} * signalCount + signal); }

    void time(std::uint64_t at)
    {
        if (at == last_ && timed_)
            return;
        timed_ = true;
        last_ = at;
        out += '#';
        out += std::to_string(at);
        out += '\n';
    }

    void scalar(char value, std::uint32_t scope, unsigned signal)
    {
        out += value;
        id(scope, signal);
        out += '\n';
    }

    void bus(std::uint32_t scope, std::size_t which, std::optional<std::uint16_t> value)
    {
        auto& now = shown_[scope].bus[which];
        const Bus& bus = buses[which];
        if (!dumping && now && value) {
            // The common case: only the bits that differ.
            for (unsigned changed = *now ^ *value; changed != 0; changed &= changed - 1) {
                const auto bit = static_cast<unsigned>(std::countr_zero(changed));
                scalar((*value >> bit & 1u) != 0 ? '1' : '0', scope, bus.first + bus.bits - 1 - bit);
            }
            now = value;
            return;
        }
        for (unsigned bit = 0; bit < bus.bits; ++bit) {
            const bool wasKnown = now.has_value();
            const bool known = value.has_value();
            const bool before = wasKnown && (*now >> bit & 1u) != 0;
            const bool after = known && (*value >> bit & 1u) != 0;
            if (!dumping && wasKnown == known && before == after)
                continue;
            scalar(known ? (after ? '1' : '0') : 'x', scope, bus.first + bus.bits - 1 - bit);
        }
        now = value;
    }

    void function(std::uint32_t scope, std::uint8_t function)
    {
        auto& now = shown_[scope].function;
        if (!dumping && now == function)
            return;
        now = function;
        string(function == noFunction ? std::string_view("-") : ports::portCallNames[function], scope, exportName);
    }

    void string(std::string_view value, std::uint32_t scope, unsigned signal)
    {
        out += 's';
        out += value;
        out += ' ';
        id(scope, signal);
        out += '\n';
    }

private:
    TracePages pages_;

public:
    std::string& out;
    bool dumping = true; // every value, changed or not

private:
    std::vector<Shown> shown_;
    std::uint64_t last_ = 0;
    bool timed_ = false;
};

} // namespace

void TraceVcd::record(const TraceRecord& record)
{
    using Kind = TraceRecord::Kind;
    // GTKWave keeps times as signed 64-bit numbers; far below that, the
    // places that records are moved to never wrap.
    constexpr std::uint64_t latest = std::uint64_t{1} << 62;
    if (record.timeNs > latest)
        throw RefusedRecord("a time stamp of " + std::to_string(record.timeNs) + " ns, past the " +
                            std::to_string(latest) + " ns that --vcd writes");
    if (record.kind == Kind::begin) {
        current_[record.pid] = static_cast<std::uint32_t>(scopes_.size());
        scopes_.push_back({record.pid, record.timeNs, record.addressRegister});
        return;
    }
    // A process cut before its begin record has nothing to show.
    const auto found = current_.find(record.pid);
    if (record.kind == Kind::cut || record.kind == Kind::board || found == current_.end())
        return;
    Scope& scope = scopes_[found->second];
    scope.lastTime = std::max(record.timeNs, scope.lastTime + slot);
    Event event;
    event.time = scope.lastTime;
    event.scope = found->second;
    event.function = record.function ? static_cast<std::uint8_t>(*record.function) : noFunction;
    event.access = record.kind == Kind::access;
    event.out = record.out;
    event.byte = record.byte;
    event.port = record.port;
    event.value = record.value;
    event.addressKnown = record.addressRegister.has_value();
    event.address = record.addressRegister.value_or(0);
    events_.append(&event, sizeof event);
    earliestEvent_ = std::min(earliestEvent_.value_or(event.time), event.time);
    if (runs_.size() < scopes_.size())
        runs_.resize(scopes_.size());
    auto& runs = runs_[event.scope];
    if (eventCount_ != 0 && lastScope_ == event.scope && !runs.empty())
        ++runs.back().count;
    else
        runs.push_back({eventCount_, 1});
    lastScope_ = event.scope;
    ++eventCount_;
}

// A scope's events in time order, read back a few at a time.
class TraceVcd::EventCursor {
public:
    EventCursor(ScratchFile& file, const std::vector<Run>& runs, std::size_t buffered)
        : file_(file), runs_(runs), buffered_(buffered)
    {
    }
    bool done() const { return run_ == runs_.size(); }
    std::uint64_t index() const { return runs_[run_].first + inRun_; }
    const Event& event()
    {
        if (at_ == held_.size()) {
            const std::uint64_t left = runs_[run_].count - inRun_;
            held_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(buffered_, left)));
            file_.read(index() * sizeof(Event), held_.data(), held_.size() * sizeof(Event));
            at_ = 0;
        }
        return held_[at_];
    }
    void next()
    {
        ++at_;
        if (++inRun_ == runs_[run_].count) {
            ++run_;
            inRun_ = 0;
            held_.clear();
            at_ = 0;
        }
    }

private:
    ScratchFile& file_;
    const std::vector<Run>& runs_;
    std::size_t buffered_;
    std::size_t run_ = 0;
    std::uint64_t inRun_ = 0;
    std::vector<Event> held_;
    std::size_t at_ = 0;
};

std::string TraceVcd::text() const
{
    std::string text;
    write([&text](std::string_view page) { text += page; });
    return text;
}

void TraceVcd::write(const TraceOutput& output) const
{
    Writer writer(scopes_.size(), output);
    std::string& out = writer.out;
    out += "$version darozo trace $end\n$timescale 1ns $end\n";
    for (std::uint32_t scope = 0; scope < scopes_.size(); ++scope) {
        out += "$scope module process_" + std::to_string(scope + 1) + " $end\n";
        const auto declare = [&](std::string_view type, unsigned signal, std::string_view name) {
            out += "$var ";
            out += type;
            out += " 1 ";
            writer.id(scope, signal);
            out += ' ';
            out += name;
            out += " $end\n";
        };
        const auto wire = [&](unsigned signal, std::string_view name) { declare("wire", signal, name); };
        wire(readStrobe, "read");
        wire(writeStrobe, "write");
        for (const Bus& bus : buses) {
            for (unsigned bit = bus.bits; bit-- > 0;)
                wire(bus.first + bus.bits - 1 - bit, std::string(bus.name) + "[" + std::to_string(bit) + "]");
        }
        declare("string", exportName, "export");
        declare("string", pidName, "pid");
        out += "$upscope $end\n";
    }
    out += "$enddefinitions $end\n";
    // The dump begins just before the first record after a begin record, as
    // a viewer opens on its start: not on the time before the host's first
    // call, with every bus still x.
    const std::uint64_t start = earliestEvent_.value_or(0) > 0 ? *earliestEvent_ - 1 : 0;
    writer.time(start);
    out += "$dumpvars\n";
    for (std::uint32_t scope = 0; scope < scopes_.size(); ++scope) {
        writer.scalar('0', scope, readStrobe);
        writer.scalar('0', scope, writeStrobe);
        for (std::size_t bus = 0; bus < buses.size(); ++bus)
            writer.bus(scope, bus, bus == addressBus ? scopes_[scope].address : std::nullopt);
        writer.function(scope, noFunction);
        writer.string(std::to_string(scopes_[scope].pid), scope, pidName);
    }
    out += "$end\n";
    writer.dumping = false;

    // Each process's records are in time order already: they are merged as
    // they come, ties in the trace's order; so are the strobes' falls, one
    // nanosecond after each rise.
    constexpr std::size_t heldEvents = std::size_t{1} << 17;
    const std::size_t buffered = std::clamp<std::size_t>(heldEvents / std::max<std::size_t>(scopes_.size(), 1), 1, 4096);
    std::vector<EventCursor> cursors;
    cursors.reserve(scopes_.size());
    using Next = std::pair<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t>; // (time, index), scope
    std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
    static const std::vector<Run> noRuns;
    for (std::uint32_t scope = 0; scope < scopes_.size(); ++scope) {
        cursors.emplace_back(events_, scope < runs_.size() ? runs_[scope] : noRuns, buffered);
        if (!cursors.back().done())
            next.push({{cursors.back().event().time, cursors.back().index()}, scope});
    }
    std::deque<Event> falls;
    std::uint64_t end = 0;
    const auto fall = [&] {
        const Event& event = falls.front();
        writer.time(event.time + 1);
        writer.scalar('0', event.scope, event.out ? writeStrobe : readStrobe);
        end = event.time + 1;
        falls.pop_front();
    };
    while (!next.empty()) {
        EventCursor& cursor = cursors[next.top().second];
        next.pop();
        const Event event = cursor.event();
        cursor.next();
        if (!cursor.done())
            next.push({{cursor.event().time, cursor.index()}, event.scope});
        while (!falls.empty() && falls.front().time + 1 <= event.time)
            fall();
        writer.time(event.time);
        end = std::max(end, event.time);
        writer.function(event.scope, event.function);
        if (event.access) {
            writer.bus(event.scope, widthBus, static_cast<std::uint16_t>(event.byte ? 8 : 16));
            writer.bus(event.scope, portBus, event.port);
            writer.bus(event.scope, dataBus, event.value);
            writer.scalar('1', event.scope, event.out ? writeStrobe : readStrobe);
            falls.push_back(event);
        }
        writer.bus(event.scope, addressBus,
                   event.addressKnown ? std::optional<std::uint16_t>(event.address) : std::nullopt);
        writer.turn();
    }
    while (!falls.empty())
        fall();
    // A reader takes the last changes as lasting up to the final time stamp.
    writer.time(end + 1);
    writer.flush();
}

} // namespace darozo::tool
