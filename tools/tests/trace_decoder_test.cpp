/*
 * Builds traces as text, decodes them and compares the operations, marks, values, text and JSON
 * that come out with what is expected. TraceText appends records and keeps the count that numbers
 * them, so the seq and line numbers expected below follow from the order of its calls. selected()
 * gives the usual start, a begin record and a board selection. at() then finds an operation by the
 * record it starts at, and marksOf() lists its marks. Sinks gather what the decoder tells while it
 * reads, and the TraceReader tests feed text in pieces and end with finish().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "scratch_directory.hpp"
#include "trace/trace_command.hpp"
#include "trace/trace_decoder.hpp"
#include "trace/trace_json.hpp"
#include "trace/trace_text.hpp"
#include "numbers.hpp"
#include "user_text.hpp"

using namespace darozo::tool;
using ::testing::HasSubstr;
using Type = TraceOperation::Type;

namespace {

// Traces written by hand, one record a call, numbered per process.
class TraceText {
public:
    // The base is where the trace says the board sits; it selects nothing, which takes a
    // VexaPortSet call. The extra text goes in before the program, because the program's value
    // holds spaces and runs to the end of the line.
    TraceText& begin(unsigned pid = 7, const char* base = "0x0300", const char* extra = "")
    {
        // add() raises the count before it writes, so 0 here gives the begin record seq 1, also
        // when the pid was used before.
        seq_[pid] = 0;
        return add(pid, "begin", "-", "-", "-", "-", "-",
                   std::string("format=1 base=") + base + " limit=1000 started=2000-01-01T00:00:00.000Z" + extra +
                       " program=/bin/host with spaces");
    }
    TraceText& call(const char* function, const char* arguments, unsigned pid = 7)
    {
        // A call record has no width, port, value or call number of its own; the board's arguments
        // go in the last field.
        add(pid, "call", "-", "-", "-", "-", function, arguments);
        // Must follow add(), which sets the seq: the accesses made by this call carry that number
        // in their call field.
        call_[pid] = seq_[pid];
        callFunction_[pid] = function;
        return *this;
    }
    // An access made by the board call in progress.
    TraceText& inCall(const char* kind, const char* port, const char* value, unsigned pid = 7)
    {
        // Takes the number and function of the process's latest call(), so one must come first;
        // otherwise the record would carry call 0 and no function. The arguments are fixed and
        // need not agree with the call's own.
        return add(pid, kind, "16", port, value, std::to_string(call_[pid]), callFunction_[pid],
                   "address=0x0000 count=1");
    }
    // An access made by a raw port function, or by nothing if function is "-".
    TraceText& raw(const char* kind, const char* width, const char* port, const char* value, const char* function,
                   unsigned pid = 7)
    {
        // The dash in the call field keeps the access apart from a board call, even if call() came
        // just before it.
        return add(pid, kind, width, port, value, "-", function, std::string("port=") + port);
    }
    TraceText& in(const char* port, const char* value, unsigned pid = 7)
    {
        // VexaInpw is a raw port function, so such reads belong to no call record.
        return raw("in", "16", port, value, "VexaInpw", pid);
    }
    TraceText& out(const char* port, const char* value, unsigned pid = 7)
    {
        return raw("out", "16", port, value, "VexaOutpw", pid);
    }
    TraceText& line(const std::string& text)
    {
        // The text goes in as given and the counters stay where they are: a numbered record after
        // it takes the seq that was due before it. A test can so put in comments, damaged records
        // or fields add() has no way to write.
        text_ += text + "\n";
        return *this;
    }
    std::string text() const { return text_; }

private:
    // Writes the ten fields of a record between tabs and ends the line. A dash stands for a field
    // that has nothing to say.
    TraceText& add(unsigned pid, const char* kind, const char* width, const char* port, const char* value,
                   const std::string& call, const std::string& function, const std::string& arguments)
    {
        // A pid not seen before starts from the map's 0, so its first record is 1 even without
        // begin().
        const unsigned seq = ++seq_[pid];
        // The time is 100 ns a record, counted per process like the seq: record 4 stands at 400.
        // Process 8 may so begin at 100 after process 7 has reached 600, which the decoder
        // accepts, as it looks for time going back within one process.
        text_ += std::to_string(seq) + "\t" + std::to_string(seq * 100) + "\t" + std::to_string(pid) + "\t" + kind +
                 "\t" + width + "\t" + port + "\t" + value + "\t" + call + "\t" + function + "\t" + arguments + "\n";
        return *this;
    }

    std::string text_ = "#seq\ttime_ns\tpid\tkind\twidth\tport\tvalue\tcall\tfunction\targuments\n";
    std::map<unsigned, unsigned> seq_;
    // The seq of the latest call record of each pid, and below it that call's function; both are
    // read by inCall().
    std::map<unsigned, unsigned> call_;
    std::map<unsigned, std::string> callFunction_;
};

// The operation that starts at record `seq` of process 7.
const TraceOperation& at(const DecodedTrace& trace, std::uint64_t seq, unsigned pid = 7)
{
    // Processes number their records separately, so seq alone is not enough: processes 7 and 8 may
    // both have a record 2. The reference points into the trace, which must outlive its use.
    for (const auto& operation : trace.operations) {
        if (operation.seq == seq && operation.pid == pid)
            return operation;
    }
    // A record inside a block, or one counted into a repeat, starts no operation and ends up here.
    // The exception fails the test instead of comparing with an operation that is not the one
    // meant.
    throw std::runtime_error("no operation starts at record " + std::to_string(seq));
}

// Lists the marks in the order of the enumeration, whatever order they were earned in. A case that
// expects more than one must name them in that order.
std::vector<TraceMark> marksOf(const TraceOperation& operation)
{
    std::vector<TraceMark> marks;
    // TraceMark::count closes the enumeration and is no mark itself, so the loop stops before it.
    for (unsigned mark = 0; mark < static_cast<unsigned>(TraceMark::count); ++mark) {
        if (operation.has(static_cast<TraceMark>(mark)))
            marks.push_back(static_cast<TraceMark>(mark));
    }
    return marks;
}

struct MarkCase {
    const char* what;
    TraceText trace;
    std::uint64_t seq; // the operation that carries the marks
    std::vector<TraceMark> marks;
};

// GoogleTest prints the parameter of a failed case with this operator; without it the output would
// be the object's bytes. The other case types below have one for the same reason.
std::ostream& operator<<(std::ostream& out, const MarkCase& markCase)
{
    return out << markCase.what;
}

// Each case decodes a small trace and looks at one operation only; marks on its neighbours are not
// compared.
class Marks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(Marks, LandOnTheOperationThatEarnedThem)
{
    const DecodedTrace decoded = decodeTrace(GetParam().trace.text());
    // The marks must match exactly, so an empty list demands that there are none. A failure shows
    // the decoded text too.
    EXPECT_EQ(marksOf(at(decoded, GetParam().seq)), GetParam().marks) << traceText(decoded);
}

TraceText selected()
{
    TraceText trace;
    trace.begin().call("VexaPortSet", "base=0x0300");
    return trace;
}

// An address of 0x4010 means word 0x0010 in 16-bit words, and 0x0010 the same word in 24-bit words
// of two accesses. In the first case record 4 moves a word and the register steps from 0x4010 to
// 0x4011, so writing 0x4011 in record 5 changes nothing. An address replaced unused is marked
// where it was written, at 3, not where it was replaced. At 0x3FFF two 24-bit reads make up the
// last word and earn no mark; a third one starts the word after it, which wraps.
INSTANTIATE_TEST_SUITE_P(
    Table, Marks,
    ::testing::Values(
        MarkCase{"an address the register already holds",
                 selected().out("0x0302", "0x4010").in("0x0300", "0x0001").out("0x0302", "0x4011"), 5,
                 {TraceMark::unneededAddressWrite}},
        MarkCase{"the same address, once a word has moved from the one before", selected()
                     .out("0x0302", "0x4010").in("0x0300", "0x0001").out("0x0302", "0x4010"), 5, {}},
        MarkCase{"an address replaced before any word moved",
                 selected().out("0x0302", "0x4010").out("0x0302", "0x4020"), 3, {TraceMark::unneededAddressWrite}},
        MarkCase{"an address reset before any word moved",
                 selected().out("0x0302", "0x4010").out("0x0304", "0x0000"), 3, {TraceMark::unneededAddressWrite}},
        MarkCase{"after a reset the register is not known",
                 selected()
                     .out("0x0302", "0x4000")
                     .in("0x0300", "0x0001")
                     .out("0x0304", "0x0000")
                     .out("0x0302", "0x0000"),
                 6, {}},
        MarkCase{"a byte write to the address register",
                 selected().raw("out", "8", "0x0302", "0x10", "VexaOutpb"), 3, {TraceMark::byteAccess}},
        MarkCase{"a byte read of the reset register's high byte",
                 selected().raw("in", "8", "0x0305", "0xFF", "VexaInpb"), 3,
                 {TraceMark::byteAccess}},
        MarkCase{"a 24-bit transfer past 0x3FFF",
                 selected()
                     .out("0x0302", "0x3FFF")
                     .in("0x0300", "0x0012")
                     .in("0x0300", "0x0034")
                     .in("0x0300", "0x0056"),
                 4, {TraceMark::wrap}},
        MarkCase{"a 24-bit transfer that ends at 0x3FFF",
                 selected().out("0x0302", "0x3FFF").in("0x0300", "0x0012").in("0x0300", "0x0034"), 4, {}},
        MarkCase{"a read off the board", selected().in("0x0379", "0xFFFF"), 3, {TraceMark::noDevice}},
        MarkCase{"a read between the registers", selected().in("0x0301", "0xFFFF"), 3, {TraceMark::noDevice}},
        MarkCase{"a read of the reset register", selected().in("0x0304", "0xFFFF"), 3, {TraceMark::noDevice}},
        MarkCase{"a read of the address register", selected().in("0x0302", "0x0000"), 3, {}},
        MarkCase{"a write off the board", selected().out("0x0378", "0x0001"), 3, {}},
        MarkCase{"a register access before any selection", TraceText().begin().out("0x0302", "0x4000"), 2,
                 {TraceMark::noBoardSelected}},
        MarkCase{"a register access after a reset",
                 selected().call("VexaReset", "-").inCall("out", "0x0304", "0x0000").in("0x0300", "0x0000"), 5,
                 {TraceMark::noBoardSelected}},
        MarkCase{"a port off the board needs no selection", TraceText().begin().out("0x0080", "0x1234"), 2, {}},
        MarkCase{"a transfer before any selection",
                 TraceText().begin().call("VexaMemoryRead", "address=0x0000 count=1"),
                 2, {TraceMark::noBoardSelected}},
        MarkCase{"a base that selects nothing", TraceText().begin().call("VexaPortSet", "base=0x0100").call(
                     "VexaMemoryWrite16", "address=0x0000 count=1"), 3, {TraceMark::noBoardSelected}},
        MarkCase{"a second reset", selected()
                     .call("VexaReset", "-").inCall("out", "0x0304", "0x0000").call("VexaReset", "-"), 5,
                 {TraceMark::noBoardSelected}},
        MarkCase{"a board selected where it does not sit", TraceText().begin().call("VexaPortSet", "base=0x0280"), 2,
                 {TraceMark::boardElsewhere}},
        MarkCase{"the board's own base", TraceText().begin().call("VexaPortSet", "base=0x0300"), 2, {}},
        MarkCase{"an address write after half a 24-bit word",
                 selected().out("0x0302", "0x0040").in("0x0300", "0x0012").out("0x0302", "0x0040"), 5,
                 {TraceMark::splitWord}},
        MarkCase{"a reset after half a 24-bit word",
                 selected().out("0x0302", "0x0040").out("0x0300", "0x0012").out("0x0304", "0x0000"), 5,
                 {TraceMark::splitWord}}));

TEST(TraceDecoder, GroupsAStreamIntoOneBlockPerCall)
{
    // The seqs are 3 for the call, 4 for the address, 5 to 7 for its words, 8 for the second call
    // and 9 for its word.
    TraceText trace = selected();
    trace.call("VexaMemoryRead16", "address=0x0010 count=3").inCall("out", "0x0302", "0x4010");
    for (int word = 0; word < 3; ++word)
        trace.inCall("in", "0x0300", "0x0000");
    // This call writes no address: three words from 0x10 have left the register at 0x13, and the
    // decoder has to take the first word of the second block from there.
    trace.call("VexaMemoryRead16", "address=0x0013 count=1").inCall("in", "0x0300", "0x0000");
    const DecodedTrace decoded = decodeTrace(trace.text());
    // The block starts at its first data access, not at the call or the address write before it.
    const TraceOperation& first = at(decoded, 5);
    EXPECT_EQ(first.type, Type::block);
    EXPECT_EQ(first.lastSeq, 7u);
    EXPECT_EQ(first.words, 3u);
    EXPECT_EQ(first.firstWord, 0x10);
    EXPECT_EQ(first.wide, false);
    const TraceOperation& second = at(decoded, 9);
    EXPECT_EQ(second.firstWord, 0x13);
    EXPECT_EQ(second.words, 1u);
    // Both blocks count here, 3 + 1 words of 16-bit reads. The address write adds a cycle to their
    // four data accesses, which makes 5.
    EXPECT_EQ(decoded.summary.flows[false][false].words, 4u);
    EXPECT_EQ(decoded.summary.flows[false][false].cycles, 5u);
    EXPECT_EQ(decoded.summary.addressWrites, 1u);
}

TEST(TraceDecoder, JoinsRawPortCallsOnTheDataRegisterIntoBlocks)
{
    // Without bit 0x4000 the address 0x0020 sets 24-bit words, so five reads are two whole words
    // in four cycles and half of a third. The half shows in the cycles and in halfWord, not in the
    // words.
    TraceText trace = selected();
    trace.out("0x0302", "0x0020");
    for (int access = 0; access < 5; ++access)
        trace.in("0x0300", "0x0000");
    const DecodedTrace decoded = decodeTrace(trace.text());
    const TraceOperation& block = at(decoded, 4);
    EXPECT_EQ(block.type, Type::block);
    EXPECT_EQ(block.function, darozo::ports::PortCall::VexaInpw);
    EXPECT_EQ(block.wide, true);
    EXPECT_EQ(block.words, 2u);
    EXPECT_EQ(block.cycles, 5u);
    EXPECT_TRUE(block.halfWord);
    EXPECT_THAT(traceText(decoded), HasSubstr("read 2 24-bit words 0x0020-0x0021 and the first half of the next in "
                                              "5 port cycles (VexaInpw)"));
}

TEST(TraceDecoder, CountsRepeatedAccessesOnce)
{
    TraceText trace;
    // The begin record is an operation too: with the four equal reads as one and the read of
    // another value, there are three.
    trace.begin();
    for (int access = 0; access < 4; ++access)
        trace.raw("in", "8", "0x0379", "0xFF", "VexaInpb");
    trace.raw("in", "8", "0x0379", "0x7F", "VexaInpb");
    const DecodedTrace decoded = decodeTrace(trace.text());
    ASSERT_EQ(decoded.operations.size(), 3u);
    EXPECT_EQ(decoded.operations[1].repeat, 4u);
    // The equal reads are records 2 to 5. Record 6 brings 0x7F instead of 0xFF and so starts an
    // operation of its own.
    EXPECT_EQ(decoded.operations[1].lastSeq, 5u);
    // Marks are counted per access, not per operation: 4 for the repeated read and 1 for the last
    // one.
    EXPECT_EQ(decoded.summary.marks[static_cast<std::size_t>(TraceMark::noDevice)], 5u);
    EXPECT_THAT(traceText(decoded), HasSubstr("read byte 0xFF from 0x0379, 4 times (VexaInpb)"));
}

TEST(TraceDecoder, KeepsEachProcessApart)
{
    TraceText trace;
    // The records of both processes are mixed. Process 1 sits at 0x0300 and selects it; process 2
    // sits at 0x0280, where 0x0282 is the address register. Reading either with the other's base
    // or selection would give other types and marks.
    trace.begin(1).begin(2, "0x0280").call("VexaPortSet", "base=0x0300", 1).out("0x0282", "0x4000", 2);
    trace.out("0x0302", "0x4000", 1).in("0x0300", "0x0001", 1).in("0x0280", "0xFFFF", 2);
    const DecodedTrace decoded = decodeTrace(trace.text());
    EXPECT_EQ(decoded.summary.processes, 2u);
    // Process 2's board sits at 0x280, and it selected none.
    EXPECT_EQ(marksOf(at(decoded, 2, 2)), std::vector<TraceMark>{TraceMark::noBoardSelected});
    // A register access without a selection is marked but still decoded: the read after it makes a
    // block, and its word is in the total of 2 below.
    EXPECT_EQ(at(decoded, 3, 2).type, Type::block);
    EXPECT_EQ(at(decoded, 4, 1).type, Type::block);
    EXPECT_EQ(decoded.summary.flows[false][false].words, 2u);
}

// The values a block moved, as the decoder keeps them and the views show them.
struct ValueCase {
    const char* name;
    TraceText trace;
    std::uint64_t seq;
    unsigned pid;
    std::vector<std::uint32_t> values;
    const char* text;
    const char* json;
};

std::ostream& operator<<(std::ostream& out, const ValueCase& valueCase)
{
    return out << valueCase.name;
}

class Values : public ::testing::TestWithParam<ValueCase> {};

// Writes 16-bit words of 1, 2, 3 and so on from address 0, so a word's value is its address plus 1
// and a lost or misplaced word shows. The block starts at record 4 and, for nine words, ends at
// 12.
TraceText wordsRead(int count)
{
    TraceText trace = selected();
    trace.out("0x0302", "0x4000");
    // The pointer from c_str() lasts until the end of the statement; in() has copied the
    // characters into the text by then.
    for (int word = 1; word <= count; ++word)
        trace.in("0x0300", darozo::common::hex(static_cast<unsigned>(word), 4).c_str());
    return trace;
}

// Each stays one block, its words between the other's.
TraceText blocksTakingTurns()
{
    // Process 7 reads 1 and 3, process 8 reads 2 and 4. The second block starts at seq 3 of its
    // process, as the child has no selection record of its own.
    return selected()
        .out("0x0302", "0x4010")
        .in("0x0300", "0x0001")
        .begin(8, "0x0300", " parent=7")
        .out("0x0302", "0x4020", 8)
        .in("0x0300", "0x0002", 8)
        .in("0x0300", "0x0003")
        .in("0x0300", "0x0004", 8);
}

TEST_P(Values, AreTheWordsAsTheBoardsMemoryHoldsThem)
{
    const ValueCase& testCase = GetParam();
    const DecodedTrace decoded = decodeTrace(testCase.trace.text());
    const TraceOperation& block = at(decoded, testCase.seq, testCase.pid);
    // Stops here if the operation is no block, since the values below are meant for blocks only.
    ASSERT_EQ(block.type, Type::block);
    std::vector<std::uint32_t> values;
    // The callback gets a run of words and its length and may be called more than once for a
    // block; appending the runs in turn gives the block's words in order.
    forEachValues(decoded.values.get(), block, [&](const std::uint32_t* some, std::size_t count, std::uint64_t) {
        values.insert(values.end(), some, some + count);
    });
    EXPECT_EQ(values, testCase.values);
    EXPECT_THAT(traceText(decoded), HasSubstr(testCase.text));
    EXPECT_THAT(traceJson(decoded), HasSubstr(testCase.json));
}

// A 24-bit word is put together from its halves: 0x1234 gives bits 8 to 23, and of 0xFF56 only the
// low byte 0x56 counts, which makes 0x123456 or 1193046. A half without its partner is kept apart
// from the values, as 0x00AB or 171. If a read moves the first half and a write the second, the
// word belongs to the write, at record 5. The text shortens nine words to four at each end, the
// last four from address 5; the JSON keeps them all.
INSTANTIATE_TEST_SUITE_P(
    Table, Values,
    ::testing::Values(
        ValueCase{"16-bit words", selected().out("0x0302", "0x4010").in("0x0300", "0xBEEF").in("0x0300", "0x0001"),
                  4, 7, {0xBEEF, 0x0001}, "    0010: BEEF 0001\n", "\"values\":[48879,1]"},
        ValueCase{"24-bit words: bits 8 to 23, then the low byte of the second half",
                  selected().out("0x0302", "0x0010").in("0x0300", "0x1234").in("0x0300", "0xFF56").in("0x0300", "0x00AB"),
                  4, 7, {0x123456}, "    0010: 123456 + first half 00AB\n",
                  "\"half_word\":true,\"half_value\":171,\"values\":[1193046]"},
        ValueCase{"a 24-bit word whose halves two exports moved",
                  selected().out("0x0302", "0x0010").in("0x0300", "0x1234").out("0x0300", "0x0056"), 5, 7,
                  {0x123456}, "    0010: 123456\n", "\"values\":[1193046]"},
        ValueCase{"the first half alone", selected().out("0x0302", "0x0010").in("0x0300", "0x1234"), 4, 7, {},
                  "    first half 1234\n", "\"half_value\":4660,\"values\":[]"},
        ValueCase{"eight words, all of them", wordsRead(8), 4, 7, {1, 2, 3, 4, 5, 6, 7, 8},
                  "    0000: 0001 0002 0003 0004 0005 0006 0007 0008\n", "\"values\":[1,2,3,4,5,6,7,8]"},
        ValueCase{"nine words, the first and last four", wordsRead(9), 4, 7, {1, 2, 3, 4, 5, 6, 7, 8, 9},
                  "    0000: 0001 0002 0003 0004 ... 1 more ... 0005: 0006 0007 0008 0009\n",
                  "\"values\":[1,2,3,4,5,6,7,8,9]"},
        ValueCase{"two processes' blocks taking turns, the first", blocksTakingTurns(), 4, 7, {1, 3},
                  "    0010: 0001 0003\n", "\"values\":[1,3]"},
        ValueCase{"two processes' blocks taking turns, the second", blocksTakingTurns(), 3, 8, {2, 4},
                  "    0020: 0002 0004\n", "\"values\":[2,4]"}));

TEST(TraceText, ShowsEveryWordInRowsOfEightWhenAsked)
{
    const DecodedTrace decoded = decodeTrace(wordsRead(9).text());
    // The second row starts at word 8 and repeats the columns in front: the block's records 4 to
    // 12, its process and its time.
    EXPECT_THAT(traceText(decoded, {true}), HasSubstr("    0000: 0001 0002 0003 0004 0005 0006 0007 0008\n"
                                                      "         4-12       7     0.000000    0008: 0009\n"));
}

TEST(TraceText, ShowsTheFirstAndLastWordsOfATraceDecodedWithoutItsValues)
{
    TraceDecodeOptions options;
    // Only the store of all values is left out. The text still shows the first and last four
    // words, so those must come with the operation itself.
    options.keepValues = false;
    const DecodedTrace decoded = decodeTrace(wordsRead(9).text(), options);
    EXPECT_EQ(decoded.values, nullptr);
    EXPECT_THAT(traceText(decoded), HasSubstr("0000: 0001 0002 0003 0004 ... 1 more ... 0005: 0006 0007 0008 0009"));
}

// Keeps a copy of every operation in the order told. The values passed along are not kept.
class OperationList : public TraceOperationSink {
public:
    void operation(const TraceOperation& operation, const TraceValues*) override { told.push_back(operation); }
    std::vector<TraceOperation> told;
};

// Process 8's block stays open while process 7 polls a port 3000 times with
// changing values, then goes on: still one block, told of before the polls.
TraceText aBlockOpenAcrossManyOperations()
{
    // Process 8 takes the records 1 to 4: begin, address and the two words, the last one after all
    // the polls.
    TraceText trace = selected();
    trace.begin(8, "0x0300", " parent=7").out("0x0302", "0x4010", 8).in("0x0300", "0x0001", 8);
    // The value changes with each poll because equal reads in a row would be counted as one
    // operation, and the 3000 polls have to be separate ones waiting behind the open block.
    for (unsigned poll = 0; poll < 3000; ++poll)
        trace.in("0x0378", darozo::common::hex(poll, 4).c_str());
    trace.in("0x0300", "0x0002", 8);
    return trace;
}

TEST(TraceDecoder, TellsASinkOfEachOperationInOrderOnceNothingCanChangeIt)
{
    const std::string text = aBlockOpenAcrossManyOperations().text();
    OperationList sink;
    TraceDecodeOptions options;
    options.operations = &sink;
    const DecodedTrace streamed = decodeTrace(text, options);
    // With a sink the operations go to it alone, and the returned trace holds the summary without
    // them.
    EXPECT_TRUE(streamed.operations.empty());
    const DecodedTrace whole = decodeTrace(text);
    ASSERT_EQ(sink.told.size(), whole.operations.size());
    // These are begin and selection of process 7, begin and address of process 8, the polls, and
    // the block. The block is told fifth, at index 4, where it started, though its last word comes
    // at the end of the trace.
    ASSERT_EQ(sink.told.size(), 2u + 2u + 3000u + 1u);
    const TraceOperation& block = sink.told[4];
    EXPECT_EQ(block.type, Type::block);
    EXPECT_EQ(block.pid, 8u);
    EXPECT_EQ(block.words, 2u);
    EXPECT_EQ(block.lastSeq, 4u);
    // Decoding the same text without a sink gives the order to compare with: operations must be
    // told as they started, not as they were completed.
    for (std::size_t at = 0; at < sink.told.size(); ++at)
        EXPECT_EQ(sink.told[at].seq, whole.operations[at].seq) << at;
    EXPECT_EQ(streamed.summary.marks, whole.summary.marks);
}

// Memory stays bounded: an address load that no word uses stops waiting for
// its mark after 65536 operations.
TEST(TraceDecoder, LetsAnOperationGoAfterTooManyWaitBehindIt)
{
    // Writes an address at record 3, then the polls, then another address with no word moved in
    // between. Only that last write can show that the first was not needed, so the decoder has to
    // hold record 3 back until then.
    const auto withPolls = [](unsigned polls) {
        TraceText trace = selected();
        trace.out("0x0302", "0x4010");
        // Values wrap after 0xFFFF, but neighbours still differ, so each poll stays an operation
        // of its own and counts towards the limit.
        for (unsigned poll = 0; poll < polls; ++poll)
            trace.in("0x0378", darozo::common::hex(poll & 0xFFFF, 4).c_str());
        return decodeTrace(trace.out("0x0302", "0x4020").text());
    };
    EXPECT_EQ(marksOf(at(withPolls(1000), 3)), std::vector<TraceMark>{TraceMark::unneededAddressWrite});
    // With 70000 polls the limit of 65536 is passed before the second address comes. The operation
    // has been let go by then and stays without the mark.
    EXPECT_TRUE(marksOf(at(withPolls(70000), 3)).empty());
}

TEST(TraceDecoder, AForkedChildStartsWithItsParentsSelection)
{
    TraceText trace = selected();
    // Process 8 makes no VexaPortSet call. Its read is free of marks only because parent=7 gives
    // it the selection process 7 had at that point.
    trace.begin(8, "0x0300", " parent=7").in("0x0300", "0x0000", 8);
    const DecodedTrace decoded = decodeTrace(trace.text());
    EXPECT_TRUE(marksOf(at(decoded, 2, 8)).empty());
}

// What a reader of every record is told, record by record.
struct Told {
    TraceRecord::Kind kind;
    std::uint64_t pid;
    std::uint64_t timeNs;
    std::optional<darozo::ports::PortCall> function;
    std::optional<std::uint16_t> addressRegister;
    bool operator==(const Told&) const = default;
};

class RecordList : public TraceRecordSink {
public:
    // Every kind of record is noted in one list, and accesses in a second one with their
    // direction, width, port and value.
    void record(const TraceRecord& record) override
    {
        told.push_back({record.kind, record.pid, record.timeNs, record.function, record.addressRegister});
        if (record.kind == TraceRecord::Kind::access)
            accesses.push_back({record.out, record.byte, record.port, record.value});
    }
    std::vector<Told> told;
    std::vector<std::tuple<bool, bool, std::uint16_t, std::uint16_t>> accesses;
};

TEST(TraceDecoder, TellsAReaderOfEveryRecordWhatTheAddressRegisterHolds)
{
    using darozo::ports::PortCall;
    using Kind = TraceRecord::Kind;
    // The register is told as it stands after the record. The write at 400 ns leaves 0x4010, the
    // read at 500 ns steps it to 0x4011, and the byte read from 0x0379 leaves it alone. Process 8
    // starts with 0x4011 and steps its own to 0x4012. The write to 0x0304 is a reset, after which
    // nothing is known until another address is written.
    TraceText trace = selected();
    trace.call("VexaMemoryRead", "address=0x4010 count=1")
        .inCall("out", "0x0302", "0x4010")
        .inCall("in", "0x0300", "0x1234")
        .raw("in", "8", "0x0379", "0xFF", "-")
        .begin(8, "0x0300", " parent=7")
        .in("0x0300", "0x0001", 8)
        .out("0x0304", "0x0000")
        .raw("cut", "-", "-", "-", "-");
    RecordList list;
    TraceDecodeOptions options;
    options.records = &list;
    // The result is not needed: the list has been filled by the time the call returns.
    decodeTrace(trace.text(), options);
    // Each record's time is its seq times 100 (TraceText).
    EXPECT_EQ(list.told, (std::vector<Told>{
                             {Kind::begin, 7, 100, std::nullopt, std::nullopt},
                             {Kind::call, 7, 200, PortCall::VexaPortSet, std::nullopt},
                             {Kind::call, 7, 300, PortCall::VexaMemoryRead, std::nullopt},
                             {Kind::access, 7, 400, PortCall::VexaMemoryRead, 0x4010},
                             // 16-bit words: the register steps after each.
                             {Kind::access, 7, 500, PortCall::VexaMemoryRead, 0x4011},
                             {Kind::access, 7, 600, std::nullopt, 0x4011},
                             // A forked child starts with its parent's register.
                             {Kind::begin, 8, 100, std::nullopt, 0x4011},
                             {Kind::access, 8, 200, PortCall::VexaInpw, 0x4012},
                             // After a reset the register is the board's business.
                             {Kind::access, 7, 700, PortCall::VexaOutpw, std::nullopt},
                             {Kind::cut, 7, 800, std::nullopt, std::nullopt},
                         }));
    // Five of the ten records are accesses. The byte read gives 0xFF in a 16-bit value.
    EXPECT_EQ(list.accesses, (std::vector<std::tuple<bool, bool, std::uint16_t, std::uint16_t>>{
                                 {true, false, 0x0302, 0x4010},
                                 {false, false, 0x0300, 0x1234},
                                 {false, true, 0x0379, 0x00FF},
                                 {false, false, 0x0300, 0x0001},
                                 {true, false, 0x0304, 0x0000},
                             }));
}

TEST(TraceDecoder, TheBaseOptionOverridesTheTrace)
{
    TraceText trace;
    // The trace claims a board at 0x0300 while its host works at 0x0280. With the option set the
    // selection is where the board sits, so it earns no mark, and 0x0282 and 0x0280 are read as
    // address and data register.
    trace.begin().call("VexaPortSet", "base=0x0280").out("0x0282", "0x4000").in("0x0280", "0x0000");
    TraceDecodeOptions options;
    options.base = 0x280;
    const DecodedTrace decoded = decodeTrace(trace.text(), options);
    EXPECT_TRUE(marksOf(at(decoded, 2)).empty());
    EXPECT_EQ(at(decoded, 3).type, Type::address);
    EXPECT_EQ(at(decoded, 4).type, Type::block);
}

TEST(TraceDecoder, AcceptsCommentsAnywhereAndWindowsLineEnds)
{
    const std::string text = selected().line("# a note").text();
    std::string crlf;
    // Both branches must yield a std::string, as the conditional operator needs a common type for
    // the two characters and the one.
    for (const char character : text)
        crlf += character == '\n' ? std::string("\r\n") : std::string(1, character);
    // The comment and the header count as lines but not as records, and the returns do not disturb
    // the last field of a record.
    EXPECT_EQ(decodeTrace(crlf).summary.records, 2u);
}

TEST(TraceDecoder, ACutRecordEndsTheProcess)
{
    TraceText trace = selected();
    // Written by line() because raw() would put a port into the arguments, where the limit
    // belongs.
    trace.line("3\t300\t7\tcut\t-\t-\t-\t-\t-\tlimit=1000");
    const DecodedTrace decoded = decodeTrace(trace.text());
    EXPECT_EQ(decoded.summary.cuts, 1u);
    EXPECT_THAT(traceText(decoded), HasSubstr("cut: the trace reached its limit of 1000 bytes"));
    EXPECT_THROW(decodeTrace(trace.in("0x0300", "0x0000").text()), DamagedTrace);
}

TEST(TraceDecoder, JsonCarriesTheOperationsAndTheSummary)
{
    TraceText trace = selected();
    // The block is record 4, the read from 0x0379 record 5. The block itself took one cycle for
    // its word; the flow in the summary counts the address write with it, hence 2 cycles against a
    // minimum of 1.
    trace.out("0x0302", "0x4010").in("0x0300", "0x00FF").in("0x0379", "0xFFFF");
    const std::string json = traceJson(decodeTrace(trace.text()));
    EXPECT_THAT(json, HasSubstr(R"("type":"block","pid":7,"seq":4,"last_seq":4)"));
    EXPECT_THAT(json, HasSubstr(R"("direction":"read","format":16,"first_word":16,"words":1,"cycles":1)"));
    EXPECT_THAT(json, HasSubstr(R"("program":"/bin/host with spaces")"));
    EXPECT_THAT(json, HasSubstr(R"("marks":[{"mark":"no-device")"));
    EXPECT_THAT(json, HasSubstr(R"("format":16,"direction":"read","words":1,"cycles":2,"minimum_cycles_per_word":1)"));
}

struct TraceStringCase {
    const char* what;
    std::string program;
    std::string started;
    std::string limit; // of a cut record after the begin record
    std::string text;  // in the text
    std::string json;  // in the JSON
};

std::ostream& operator<<(std::ostream& out, const TraceStringCase& strings)
{
    return out << strings.what;
}

class TraceStrings : public ::testing::TestWithParam<TraceStringCase> {};

// Line feeds are allowed because the output is made of lines; tabs are not. Bytes from 0x80 up
// pass, as they may be part of UTF-8.
bool holdsNoControlByteButLineFeeds(const std::string& out)
{
    for (const char character : out) {
        // Where char is signed, a byte such as 0xE9 is negative and would count as below 0x20
        // without the cast.
        const auto code = static_cast<unsigned char>(character);
        if ((code < 0x20 && character != '\n') || code == 0x7F)
            return false;
    }
    return true;
}

TEST_P(TraceStrings, ComeOutEscapedInTextAndAsJsonStrings)
{
    TraceText trace;
    // Both records are written by hand to place the strings of the case. The program comes last,
    // since its value runs to the end of the line.
    trace.line("1\t100\t7\tbegin\t-\t-\t-\t-\t-\tformat=1 base=0x0300 started=" + GetParam().started +
               " program=" + GetParam().program);
    trace.line("2\t200\t7\tcut\t-\t-\t-\t-\t-\tlimit=" + GetParam().limit);
    const DecodedTrace decoded = decodeTrace(trace.text());
    const std::string text = traceText(decoded);
    const std::string json = traceJson(decoded);
    EXPECT_THAT(text, HasSubstr(GetParam().text));
    EXPECT_THAT(json, HasSubstr(GetParam().json));
    EXPECT_TRUE(holdsNoControlByteButLineFeeds(text)) << text;
    EXPECT_TRUE(holdsNoControlByteButLineFeeds(json)) << json;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TraceStrings,
    ::testing::Values(
        TraceStringCase{"escape sequences in the program", "\x1b]0;owned\x07/bin/host\x1b[2J", "2000", "1000",
                        R"(begin: \x1b]0;owned\x07/bin/host\x1b[2J, started 2000)",
                        R"("program":"\u001b]0;owned\u0007/bin/host\u001b[2J")"},
        TraceStringCase{"a program that is not UTF-8", "/bin/caf\xe9", "2000", "1000", R"(begin: /bin/caf\xe9,)",
                        R"("program":"/bin/caf\ufffd")"},
        TraceStringCase{"DEL and a C1 control", "/bin/\x7f\xc2\x9bh", "2000", "1000", R"(begin: /bin/\x7f\xc2\x9bh,)",
                        R"("program":"/bin/\u007f\u009bh")"},
        TraceStringCase{"UTF-8, quotes and backslashes as they are", "C:\\h\xc3\xa9\"s\"\\x.exe", "2000", "1000",
                        "begin: C:\\h\xc3\xa9\"s\"\\x.exe,", "\"program\":\"C:\\\\h\xc3\xa9\\\"s\\\"\\\\x.exe\""},
        TraceStringCase{"a control in the start time", "/bin/host", "\x1b[31m2000", "1000",
                        R"(started \x1b[31m2000, the board)", R"("started":"\u001b[31m2000")"},
        TraceStringCase{"a control in a cut record's limit", "/bin/host", "2000", "\x1b[5m9",
                        R"(cut: the trace reached its limit of \x1b[5m9 bytes)", R"("limit":"\u001b[5m9")"}));

class BlockSizes : public ::testing::TestWithParam<std::size_t> {};

// Four records for each process and a comment in between, ten lines with the header. A 24-bit word
// of process 8 has the comment between its halves.
TraceText twoProcesses()
{
    TraceText trace = selected();
    trace.begin(8, "0x0300", " parent=7").out("0x0302", "0x0010", 8).in("0x0300", "0x0012", 8);
    trace.line("# a note").in("0x0300", "0x0034", 8).out("0x0302", "0x4010").in("0x0300", "0x00FF");
    return trace;
}

TEST_P(BlockSizes, DecodeAsTheWholeTraceAtOnce)
{
    const std::string text = twoProcesses().text();
    const DecodedTrace whole = decodeTrace(text);
    TraceReader reader;
    // substr() shortens the last piece to what is left, so the text need not be a multiple of the
    // size.
    for (std::size_t at = 0; at < text.size(); at += GetParam())
        reader.feed(std::string_view(text).substr(at, GetParam()));
    const DecodedTrace blocks = reader.finish();
    EXPECT_EQ(traceText(blocks), traceText(whole));
    EXPECT_EQ(traceJson(blocks), traceJson(whole));
    EXPECT_EQ(blocks.summary.records, 8u);
}

TEST_P(BlockSizes, NameTheLineOfACutRecord)
{
    const std::string text = twoProcesses().text() + "6\t600\t7\tin\t16\t0x0300";
    TraceReader reader;
    for (std::size_t at = 0; at < text.size(); at += GetParam())
        reader.feed(std::string_view(text).substr(at, GetParam()));
    try {
        reader.finish();
        FAIL() << "decoded";
    } catch (const DamagedTrace& damage) {
        EXPECT_EQ(damage.line(), 11u);
        EXPECT_THAT(damage.what(), HasSubstr("cut short"));
    }
}

// A size of 1 splits the text at every place there is, inside numbers and between tab and field;
// 4096 takes this trace in one piece.
INSTANTIATE_TEST_SUITE_P(Sizes, BlockSizes, ::testing::Values(1, 2, 3, 7, 64, 4096));

// Returns a whole begin record without its line feed, which line() adds. Its seq is 1, as a begin
// record's must be, so it can be repeated for one pid.
std::string beginRecord(std::uint64_t pid, const std::string& program = "h")
{
    return "1\t100\t" + std::to_string(pid) + "\tbegin\t-\t-\t-\t-\t-\tformat=1 base=0x0300 program=" + program;
}

struct ProcessesCase {
    const char* what;
    std::size_t pids;       // distinct, each with a begin record
    std::size_t againFirst; // begin records of the first pid after them (a pid used again)
    std::size_t refusedAt;  // the line named, 0: decoded
};

std::ostream& operator<<(std::ostream& out, const ProcessesCase& processes)
{
    return out << processes.what;
}

class Processes : public ::testing::TestWithParam<ProcessesCase> {};

TEST_P(Processes, AreFollowedUpTo65536InOneTrace)
{
    // The begin record of pid n stands on line n + 1, after the header.
    TraceText trace;
    for (std::size_t pid = 1; pid <= GetParam().pids; ++pid)
        trace.line(beginRecord(pid));
    for (std::size_t again = 0; again < GetParam().againFirst; ++again)
        trace.line(beginRecord(1));
    if (GetParam().refusedAt == 0) {
        const DecodedTrace decoded = decodeTrace(trace.text());
        // The summary counts begin records, so a pid used again is a further process: 65536 + 2 in
        // the third case. The limit counts distinct pids and is not passed there.
        EXPECT_EQ(decoded.summary.processes, GetParam().pids + GetParam().againFirst);
        return;
    }
    try {
        decodeTrace(trace.text());
        FAIL() << "decoded";
    } catch (const DamagedTrace& damage) {
        EXPECT_EQ(damage.line(), GetParam().refusedAt);
        EXPECT_THAT(damage.what(), HasSubstr(": a record of process 65537, past 65536 processes: darozo trace "
                                             "follows at most 65536 in one trace"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Processes,
    ::testing::Values(ProcessesCase{"a few", 3, 0, 0}, ProcessesCase{"65536", 65536, 0, 0},
                      ProcessesCase{"65536 and a pid used again", 65536, 2, 0},
                      ProcessesCase{"65537", 65537, 0, 65538}));

struct LineLengthCase {
    const char* what;
    std::string line;
    std::size_t refusedAt; // the line named, 0: decoded
};

std::ostream& operator<<(std::ostream& out, const LineLengthCase& length)
{
    return out << length.what;
}

class LineLengths : public ::testing::TestWithParam<LineLengthCase> {};

TEST_P(LineLengths, StopAt64KiB)
{
    // The line of the case is the fourth, after the header and two records. If it is let through
    // as a comment, the read after it makes three records.
    const std::string text = selected().line(GetParam().line).in("0x0300", "0x0000").text();
    if (GetParam().refusedAt == 0) {
        EXPECT_EQ(decodeTrace(text).summary.records, 3u);
        return;
    }
    try {
        decodeTrace(text);
        FAIL() << "decoded";
    } catch (const DamagedTrace& damage) {
        EXPECT_EQ(damage.line(), GetParam().refusedAt);
        EXPECT_THAT(damage.what(), HasSubstr(": more than 65536 bytes without a line end: not a trace record"));
    }
}

// The limit is 65536 bytes before the line feed, and a return counts as one of them: a comment of
// exactly 65536 passes and the same with a return does not. Records are held to it like comments.
INSTANTIATE_TEST_SUITE_P(
    Table, LineLengths,
    ::testing::Values(LineLengthCase{"a comment of 65536 bytes", "#" + std::string(65535, 'x'), 0},
                      LineLengthCase{"one of 65536 bytes and a return", "#" + std::string(65535, 'x') + "\r", 4},
                      LineLengthCase{"a comment of 65537 bytes", "#" + std::string(65536, 'x'), 4},
                      LineLengthCase{"a begin record with a long program",
                                     beginRecord(9, std::string(70000, 'p')), 4}));

TEST(TraceReader, AnEndlessLineIsRefusedAsSoonAsItPassesTheLimit)
{
    TraceReader reader;
    const std::string zeros(4096, '\0');
    std::size_t fed = 0;
    try {
        // The count stops the loop if the reader never refuses, so a broken limit fails the test
        // instead of hanging it.
        while (fed < 1000) {
            ++fed;
            reader.feed(zeros);
        }
        FAIL() << "fed " << fed << " blocks";
    } catch (const DamagedTrace& damage) {
        EXPECT_EQ(damage.line(), 1u);
        EXPECT_THAT(damage.what(), HasSubstr("more than 65536 bytes without a line end"));
    }
    // 16 blocks of 4096 are exactly 65536 bytes, which is still allowed; the 17th goes past. The
    // refusal must come from feed() then, without waiting for a line end or finish().
    EXPECT_EQ(fed, 17u);
}

// Past the limit of a line, the records before it stand whole, and nothing
// more is read.
TEST(TraceReader, UpToTheDamageKeepsTheRecordsBeforeAnEndlessLine)
{
    const std::string before = selected().out("0x0302", "0x4010").text();
    TraceDecodeOptions options;
    options.upToDamage = true;
    TraceReader reader(options);
    reader.feed(before);
    const std::string zeros(4096, '\0');
    std::size_t fed = 0;
    // With upToDamage feed() does not throw; stopped() is how the caller learns that there is no
    // use in reading on.
    while (!reader.stopped() && fed < 1000) {
        ++fed;
        reader.feed(zeros);
    }
    EXPECT_EQ(fed, 17u);
    DecodedTrace decoded = reader.finish();
    ASSERT_TRUE(decoded.damage);
    EXPECT_EQ(decoded.damage->line, 5u);
    EXPECT_THAT(decoded.damage->message, HasSubstr("more than 65536 bytes without a line end"));
    EXPECT_EQ(decoded.summary.records, 3u);
    DecodedTrace undamaged = std::move(decoded);
    // Without the damage entry the rest can be compared with the decoding of the lines before it,
    // which has none.
    undamaged.damage.reset();
    EXPECT_EQ(traceJson(undamaged), traceJson(decodeTrace(before)));
}

TEST(TraceReader, Reads512MiBAtMost)
{
    TraceReader reader;
    // With # and line feed a comment is 65536 bytes long, and 8192 of them make 536870912, the
    // whole limit. Each line stays below the limit of a line, so that one cannot be the reason for
    // a refusal.
    const std::string comments = "#" + std::string(65534, 'c') + "\n";
    // Stands outside the try block: a refusal before the limit is reached fails the test instead
    // of passing for the expected one.
    for (std::size_t block = 0; block < 8192; ++block)
        reader.feed(comments);
    try {
        reader.feed("#");
        FAIL() << "read past 512 MiB";
    } catch (const DamagedTrace& damage) {
        EXPECT_EQ(damage.line(), 8193u);
        EXPECT_THAT(damage.what(),
                    HasSubstr("line 8193: the trace goes on past 536870912 bytes, the most darozo trace reads"));
    }
}

TEST(TraceReader, ATraceOf512MiBDecodes)
{
    TraceReader reader;
    const std::string comments = "#" + std::string(65534, 'c') + "\n";
    // The same bytes as above without the one too many: the limit itself is still within what is
    // read.
    for (std::size_t block = 0; block < 8192; ++block)
        reader.feed(comments);
    EXPECT_EQ(reader.finish().summary.records, 0u);
}

TEST(Calls, TakeCountsToTheEdgesOfSixteenBits)
{
    const DecodedTrace decoded = decodeTrace(selected()
                                                 .call("VexaMemoryWrite", "address=0xFFFF count=-32768")
                                                 .call("VexaMemoryRead16", "address=0x3FFF count=32767")
                                                 .text());
    // The address is taken as a signed 16-bit number, so 0xFFFF comes out as -1, while 0x3FFF
    // stays as it is. The count keeps its sign too.
    EXPECT_EQ(at(decoded, 3).first, -1);
    EXPECT_EQ(at(decoded, 3).second, -32768);
    EXPECT_EQ(at(decoded, 4).first, 0x3FFF);
    EXPECT_EQ(at(decoded, 4).second, 32767);
}

struct ForeignCase {
    const char* what;
    std::string text;
    std::size_t line;
};

std::ostream& operator<<(std::ostream& out, const ForeignCase& foreign)
{
    return out << foreign.what;
}

class NotATraceAtAll : public ::testing::TestWithParam<ForeignCase> {};

// Not a damaged trace but no trace at all: its first record is no record.
TEST_P(NotATraceAtAll, IsToldFromADamagedOne)
{
    // Any other kind of failure is not caught as the expected one: a text whose first record is no
    // record must be told by its own exception and message.
    try {
        decodeTrace(GetParam().text);
        FAIL() << "decoded";
    } catch (const NotATrace& foreign) {
        EXPECT_EQ(foreign.line(), GetParam().line);
        EXPECT_EQ(std::string(foreign.what()),
                  "line " + std::to_string(GetParam().line) +
                      ": is no trace record (a trace's records are lines of 10 fields between tabs)");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotATraceAtAll,
    ::testing::Values(ForeignCase{"a state file", std::string("DRZBOARD\x01\0\0\x02\0\0\x03\0", 16), 1},
                      ForeignCase{"a state file with line ends", std::string("DRZBOARD\n\0\0\x02\n", 13), 1},
                      ForeignCase{"ten fields, one a NUL", std::string("1\t0\t5\tcut\t-\t-\t-\t-\t-\t\0\n", 22), 1},
                      ForeignCase{"text after a comment", "# notes\nhello world\n", 2},
                      ForeignCase{"an empty first line", "\n" + selected().text(), 1}));

struct DamageCase {
    const char* what;
    std::string text;
    std::size_t line; // counting the header line
    std::string says;
};

std::ostream& operator<<(std::ostream& out, const DamageCase& damage)
{
    return out << damage.what;
}

class Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damage, IsRefusedNamingTheLine)
{
    try {
        // Decodes with the default options, where damage throws instead of being returned with the
        // trace.
        decodeTrace(GetParam().text);
        FAIL() << "decoded";
    } catch (const DamagedTrace& damage) {
        EXPECT_EQ(damage.line(), GetParam().line) << damage.what();
        EXPECT_THAT(damage.what(), HasSubstr(GetParam().says));
        EXPECT_THAT(damage.what(), HasSubstr("line " + std::to_string(GetParam().line) + ": "));
    }
}

// Everything up to the damage: what the lines before it decode to alone,
// and where and why it stopped, as the refusal says.
TEST_P(Damage, IsDecodedUpToTheLineAtFaultWhenAskedTo)
{
    TraceDecodeOptions options;
    options.upToDamage = true;
    DecodedTrace decoded = decodeTrace(GetParam().text, options);
    ASSERT_TRUE(decoded.damage);
    EXPECT_EQ(decoded.damage->line, GetParam().line);
    EXPECT_THAT(decoded.damage->message, HasSubstr(GetParam().says));
    std::string before;
    std::size_t line = 0;
    for (std::size_t at = 0; ++line < GetParam().line; at = GetParam().text.find('\n', at) + 1)
        before = GetParam().text.substr(0, GetParam().text.find('\n', at) + 1);
    const DecodedTrace alone = decodeTrace(before);
    EXPECT_FALSE(alone.damage);
    // What was decoded before the damage must be no more and no less than those lines give alone,
    // with nothing taken from the faulty one.
    EXPECT_EQ(decoded.summary.records, alone.summary.records);
    DecodedTrace undamaged = std::move(decoded);
    undamaged.damage.reset();
    EXPECT_EQ(traceJson(undamaged), traceJson(alone));
}

std::string withoutLastNewline(std::string text)
{
    // The text must not be empty.
    text.pop_back();
    return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // Changes the first match only, so the pattern must be long enough to hit the record meant. A
    // pattern that is not found makes replace() throw, as the position is then past the end.
    text.replace(text.find(from), from.size(), to);
    return text;
}

const std::string good = selected().out("0x0302", "0x4010").in("0x0300", "0x1234").text();

INSTANTIATE_TEST_SUITE_P(
    Table, Damage,
    ::testing::Values(
        DamageCase{"a truncated last record", withoutLastNewline(good), 5, "cut short"},
        DamageCase{"a missing record",
                   replaced(good, "3\t300\t7\tout\t16\t0x0302\t0x4010\t-\tVexaOutpw\tport=0x0302\n", ""),
                   4, "where record 3 was due"},
        DamageCase{"records out of order", replaced(good, "\n4\t400", "\n2\t400"), 5, "where record 4 was due"},
        DamageCase{"a record without its begin", replaced(good, "1\t100\t7\tbegin", "#"), 3, "no begin record"},
        DamageCase{"a begin record numbered otherwise", replaced(good, "1\t100\t7\tbegin", "5\t100\t7\tbegin"), 2,
                   "always 1"},
        DamageCase{"a field too few", replaced(good, "\t0x4010\t-", "\t0x4010"), 4, "9 fields"},
        DamageCase{"a field too many", replaced(good, "\t0x4010\t-", "\t0x4010\t-\t-"), 4, "more than 10 fields"},
        DamageCase{"a seq that is no number", replaced(good, "\n3\t300", "\nx\t300"), 4, "decimal numbers"},
        DamageCase{"an unknown kind", replaced(good, "\tout\t", "\tput\t"), 4, "unknown record kind 'put'"},
        DamageCase{"time that goes back", replaced(good, "\n4\t400", "\n4\t200"), 5, "time goes back"},
        DamageCase{"a width of 32", replaced(good, "\t16\t0x0300", "\t32\t0x0300"), 5, "8 or 16"},
        DamageCase{"a port beyond 0xFFFF", replaced(good, "0x0300\t0x1234", "0x10300\t0x1234"), 5, "not a port"},
        DamageCase{"a byte value of 0x1234", replaced(good, "16\t0x0300\t0x1234", "8\t0x0300\t0x1234"), 5,
                   "not a byte in hex"},
        DamageCase{"a value that is not hex", replaced(good, "0x1234", "4660"), 5, "not a word in hex"},
        DamageCase{"an unknown function", replaced(good, "VexaInpw", "VexaPeek"), 5, "'VexaPeek'"},
        DamageCase{"an access of a call that is not in progress",
                   replaced(good, "\t-\tVexaInpw", "\t9\tVexaPortSet"), 5,
                   "not this process's call in progress"},
        DamageCase{"a board function's access without its call", replaced(good, "\t-\tVexaInpw", "\t-\tVexaMemoryRead"),
                   5, "without its call record"},
        DamageCase{"a call of a raw port function",
                   replaced(good, "call\t-\t-\t-\t-\tVexaPortSet", "call\t-\t-\t-\t-\tVexaInpw"),
                   3, "not a board function"},
        DamageCase{"a call without its arguments", replaced(good, "base=0x0300\n", "-\n"), 3, "without its base"},
        DamageCase{"a newer format", replaced(good, "format=1", "format=3"), 2, "newer than this reader's"},
        DamageCase{"a begin record without the base", replaced(good, " base=0x0300", ""), 2, "give --base"},
        DamageCase{"an empty line", replaced(good, "\n3\t", "\n\n3\t"), 4, "1 fields"},
        DamageCase{"a kind with an escape sequence", replaced(good, "\tout\t", "\t\x1b[2J\x1b]0;x\x07\t"), 4,
                   R"(unknown record kind '\x1b[2J\x1b]0;x\x07')"},
        DamageCase{"a long port field", replaced(good, "0x0300\t0x1234", std::string(100, 'P') + "\t0x1234"), 5,
                   "port '" + std::string(32, 'P') + "..." + std::string(32, 'P') + "' is not a port number"},
        DamageCase{"a call field that is no number", replaced(good, "\t-\tVexaInpw", "\t\x1b[8m\tVexaInpw"), 5,
                   R"(call '\x1b[8m' is not a record number)"},
        // A host's count is 16 bits: 65539 is no count, not 3.
        DamageCase{"a count past 32767", selected().call("VexaMemoryRead", "address=0x0000 count=65539").text(), 4,
                   "VexaMemoryRead: count '65539' is not a number"},
        DamageCase{"a count below -32768",
                   selected().call("VexaMemoryWrite16", "address=0x0000 count=-32769").text(), 4,
                   "VexaMemoryWrite16: count '-32769' is not a number"},
        DamageCase{"an address past 0xFFFF", selected().call("VexaMemoryRead", "address=0x10000 count=1").text(), 4,
                   "VexaMemoryRead: address '0x10000' is not a number"}));

// The board's own work takes place between the record before its board
// record and that record; the host's time leaves it out from there on.
struct BoardWorkCase {
    const char* what;
    std::string work;              // the board record's arguments, after record 2 at 200 ns
    std::uint64_t boardTimeNs;     // the board record's time stamp
    std::vector<std::uint64_t> hostTimes; // of records 1 to 4
    std::uint64_t tookNs;
};

std::ostream& operator<<(std::ostream& out, const BoardWorkCase& work)
{
    return out << work.what;
}

class BoardWork : public ::testing::TestWithParam<BoardWorkCase> {};

TEST_P(BoardWork, IsShownApartAndLeftOutOfTheHostsTime)
{
    // Records 1 and 2 at 100 and 200 ns; the board record 3; record 4 at
    // 5000 ns.
    std::string text = selected().text();
    // line() is not used here, as the records need time stamps of their own choosing rather than
    // 100 ns a step.
    text += "3\t" + std::to_string(GetParam().boardTimeNs) + "\t7\tboard\t-\t-\t-\t-\t-\t" + GetParam().work + "\n";
    text += "4\t5000\t7\tout\t16\t0x0302\t0x4010\t-\tVexaOutpw\tport=0x0302\n";
    const DecodedTrace decoded = decodeTrace(text);
    std::vector<std::uint64_t> times;
    // Each of the four records is an operation of its own here, so the list has one time per
    // record.
    for (const auto& operation : decoded.operations)
        times.push_back(operation.timeNs);
    EXPECT_EQ(times, GetParam().hostTimes);
    EXPECT_EQ(at(decoded, 3).type, Type::board);
    EXPECT_EQ(at(decoded, 3).detail, "write-out");
    EXPECT_EQ(at(decoded, 3).tookNs, GetParam().tookNs);
    EXPECT_EQ(decoded.summary.boardWorkNs, GetParam().tookNs);
    EXPECT_THAT(traceText(decoded), HasSubstr("the virtual board's own work: write-out, "));
}

// In the first case 3100 ns of work end at 3300, so the host stopped at 200; record 4 moves from
// 5000 to 1900. With 1000 ns of work the host itself paused from 200 to 2300, and that stays in
// its time. A claim of 99999 is cut to the 3100 ns between records 2 and 3. Times before the board
// record do not change, and a further word in the arguments is passed over.
INSTANTIATE_TEST_SUITE_P(
    Table, BoardWork,
    ::testing::Values(
        BoardWorkCase{"work_that_ends_at_its_record", "work=write-out ns=3100", 3300, {100, 200, 200, 1900}, 3100},
        BoardWorkCase{"work_and_a_pause_of_the_host", "work=write-out ns=1000", 3300, {100, 200, 2300, 4000}, 1000},
        BoardWorkCase{"none", "work=write-out ns=0", 3300, {100, 200, 3300, 5000}, 0},
        // No more than took place since the record before.
        BoardWorkCase{"more_than_the_time_between", "work=write-out ns=99999", 3300, {100, 200, 200, 1900}, 3100},
        BoardWorkCase{"a_word_it_does_not_know", "work=write-out ns=10 by=me", 3300, {100, 200, 3290, 4990}, 10}));

TEST(BoardWork, WithoutItsWorkOrTimeIsDamage)
{
    // Both the work and its time are needed, and the time must be a number; a dash gives neither.
    for (const char* arguments : {"work=load", "ns=10", "work=load ns=ten", "-"}) {
        const std::string text =
            selected().text() + "3\t400\t7\tboard\t-\t-\t-\t-\t-\t" + arguments + "\n";
        try {
            decodeTrace(text);
            // Does not leave the function as FAIL would, so the remaining arguments are still
            // tried.
            ADD_FAILURE() << arguments << ": decoded";
        } catch (const DamagedTrace& damage) {
            EXPECT_EQ(damage.line(), 4u) << arguments;
            EXPECT_THAT(damage.what(), HasSubstr("board record without its work")) << arguments;
        }
    }
}

TEST(Cut, ByTheSystemShowsItsReason)
{
    // The reason comes last in the arguments, as it holds spaces and is read to the end of the
    // line.
    const std::string text = selected().text() +
                             "3\t400\t7\tcut\t-\t-\t-\t-\t-\tlimit=1000 error=No space left on device\n";
    const DecodedTrace decoded = decodeTrace(text);
    EXPECT_EQ(at(decoded, 3).error, "No space left on device");
    // With an error the text names the system's reason in place of the limit; the JSON gives both.
    EXPECT_THAT(traceText(decoded), HasSubstr("cut: the system refused the trace file (No space left on device)"));
    EXPECT_THAT(traceJson(decoded), HasSubstr(R"("limit":"1000","error":"No space left on device")"));
}

struct TraceFileCase {
    const char* what;
    std::string text;
    std::uint64_t records; // decoded; 0: refused
};

std::ostream& operator<<(std::ostream& out, const TraceFileCase& file)
{
    return out << file.what;
}

class TraceFiles : public ::testing::TestWithParam<TraceFileCase> {};

// What `darozo trace` reads: a trace with no record at all says that no host
// reached the virtual board, and is no trace to decode.
TEST_P(TraceFiles, HoldARecordAtLeast)
{
    const ScratchDirectory directory("darozo-trace-file-");
    const auto path = (directory / "host.trace").string();
    // The unnamed stream is closed at the end of the statement, so the file is complete before it
    // is read. Binary mode keeps the line ends as the case has them.
    std::ofstream(path, std::ios::binary) << GetParam().text;
    TraceCommandOptions options;
    options.file = path;
    try {
        const DecodedTrace decoded = readTrace(options);
        EXPECT_EQ(decoded.summary.records, GetParam().records);
        // Decoding without an exception is a failure for the cases that expect a refusal; the
        // branch below checks the opposite.
        EXPECT_NE(GetParam().records, 0u) << "decoded";
    } catch (const ToolError& error) {
        EXPECT_EQ(GetParam().records, 0u) << error.what();
        EXPECT_EQ(error.code(), Exit::badInput);
        EXPECT_EQ(std::string(error.what()),
                  "FILE " + darozo::common::quoted(path) +
                      " holds no records, so no host reached the virtual board while tracing to it (or the trace "
                      "was not recorded)");
    }
}

// A cut record may stand without a begin record if it is the first: the trace then holds one
// record and is read, unlike one with comments alone.
INSTANTIATE_TEST_SUITE_P(
    Table, TraceFiles,
    ::testing::Values(TraceFileCase{"an empty file", "", 0}, TraceFileCase{"the header line alone", TraceText().text(), 0},
                      TraceFileCase{"comments alone", TraceText().line("# one").line("#").text(), 0},
                      TraceFileCase{"a begin record", TraceText().begin().text(), 1},
                      TraceFileCase{"a cut record alone: the begin record did not fit",
                                    TraceText().line("1\t100\t7\tcut\t-\t-\t-\t-\t-\tlimit=10").text(), 1},
                      TraceFileCase{"a host's records", good, 4}));

} // namespace
