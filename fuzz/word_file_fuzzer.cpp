// The word-file reader (tools/cli/word_file.cpp), text and raw, in both word
// formats. The first byte picks the format and the form; the rest is the
// file. Whatever the reader accepts fits the format; a dump's rows it takes
// run on without a gap from the first row's address, within the board; what
// `dump` writes of the words, as text or raw, reads back to the same words
// from the same address; a refusal is a ToolError with a short, printable
// message.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_checks.hpp"
#include "base/tool_error.hpp"
#include "cli/word_file.hpp"

namespace {

using darozo::tool::WordFormat;

constexpr const char* name = "word file fuzzer";

void checkDumpsReadBack(const std::vector<std::uint32_t>& words, WordFormat format, std::uint16_t address)
{
    for (const std::uint32_t word : words) {
        if (word > darozo::tool::largestWord(format))
            fuzz::fail(name, "a word read does not fit the format");
    }
    const std::string raw = darozo::tool::rawWords(words, format);
    if (raw.size() != words.size() * darozo::tool::rawBytesPerWord(format))
        fuzz::fail(name, "the raw dump's size is not the words' size");
    if (darozo::tool::parseRawWords(raw, format, "the raw dump") != words)
        fuzz::fail(name, "the raw dump reads back to other words");
    // dump writes no row past the last word address.
    if (words.size() > darozo::tool::boardMemoryWords)
        return;
    const auto first = static_cast<std::uint16_t>(std::min<std::size_t>(address, darozo::tool::boardMemoryWords - words.size()));
    const std::string text = darozo::tool::dumpText(first, words, format);
    if (!fuzz::safeForATerminal(text, true))
        fuzz::fail(name, "the dump carries a control character");
    darozo::tool::WordText again;
    try {
        again = darozo::tool::parseWordText(text, format, "the dump");
    } catch (const darozo::tool::ToolError&) {
        fuzz::fail(name, "the text dump is refused as a word file");
    }
    if (again.words != words)
        fuzz::fail(name, "the text dump reads back to other words");
    if (!words.empty() && again.firstRowAddress != first)
        fuzz::fail(name, "the text dump reads back to another address");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const WordFormat format = (data[0] & 1) != 0 ? WordFormat::bits24 : WordFormat::bits16;
    const bool raw = (data[0] & 2) != 0;
    // Where the dump of it starts: any word address, the last row's too.
    const auto address = static_cast<std::uint16_t>((data[0] >> 2) * 0x107u & darozo::tool::lastWordAddress);
    const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<std::uint32_t> words;
    std::optional<std::uint16_t> firstRowAddress;
    try {
        if (raw) {
            words = darozo::tool::parseRawWords(file, format, "FILE 'fuzz'");
        } else {
            auto text = darozo::tool::parseWordText(file, format, "FILE 'fuzz'");
            words = std::move(text.words);
            firstRowAddress = text.firstRowAddress;
        }
    } catch (const darozo::tool::ToolError& refusal) {
        if (refusal.code() != darozo::tool::Exit::badInput)
            fuzz::fail(name, "a refusal is not bad input");
        fuzz::checkMessage(name, refusal.what());
        return 0;
    }
    if (raw && (file.size() % darozo::tool::rawBytesPerWord(format) != 0 ||
                darozo::tool::rawWords(words, format) != file))
        fuzz::fail(name, "a raw file reads as other bytes than it holds");
    // A word takes at least one byte of text and one blank; a row of a dump
    // as many digits as its format writes.
    if (!raw && words.size() > file.size() / 2 + 1)
        fuzz::fail(name, "more words than the text can hold");
    if (firstRowAddress &&
        words.size() > file.size() / (static_cast<std::size_t>(darozo::tool::hexDigits(format)) + 1))
        fuzz::fail(name, "more dump words than the rows can hold");
    if (firstRowAddress && *firstRowAddress > darozo::tool::lastWordAddress)
        fuzz::fail(name, "a dump's first row past the last word address");
    checkDumpsReadBack(words, format, address);
    return 0;
}
