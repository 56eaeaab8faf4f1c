#include "cli/word_file.hpp"

#include "base/arguments.hpp"
#include "base/files.hpp"
#include "base/input_limits.hpp"
#include "base/text_lines.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

namespace {

std::string bitsText(WordFormat format)
{
    return std::to_string(static_cast<unsigned>(format)) + "-bit";
}

WordFormat otherFormat(WordFormat format)
{
    return format == WordFormat::bits16 ? WordFormat::bits24 : WordFormat::bits16;
}

bool isRowStart(std::string_view field)
{
    return field.size() > 1 && field.back() == dumpRowMark;
}

bool allHexDigits(std::string_view field)
{
    return !field.empty() && field.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

} // namespace

WordText parseWordText(std::string_view text, WordFormat format, const std::string& source)
{
    WordText read;
    std::optional<bool> dumpRows; // the form of the first line that holds anything
    std::uint32_t nextRowAddress = 0;
    forEachLine(text, [&](std::size_t lineNumber, const std::vector<std::string_view>& tokens) {
        if (tokens.empty())
            return;
        const std::string line = source + " line " + std::to_string(lineNumber) + ": ";
        const bool dumpRow = isRowStart(tokens[0]);
        if (!dumpRows)
            dumpRows = dumpRow;
        else if (*dumpRows != dumpRow)
            throw badInput(line + common::quoted(tokens[0]) +
                           (dumpRow ? " starts a row of a dump, and the lines before hold words alone"
                                    : " starts no row of a dump (a word address in hex and a colon), and the lines "
                                      "before are rows of a dump") +
                           "; a word file holds one form or the other, not both");
        if (dumpRow) {
            const auto row = tokens[0];
            const auto address = allHexDigits(row.substr(0, row.size() - 1))
                                     ? parseNumber("0x" + std::string(row.substr(0, row.size() - 1)))
                                     : std::nullopt;
            if (!address || *address > lastWordAddress)
                throw badInput(line + common::quoted(row) +
                               " is not a word address (a row of a dump starts with one, in hex, and a colon)");
            if (tokens.size() == 1)
                throw badInput(line + "the row " + common::quoted(row) + " holds no words");
            // A row goes where it says: rows that leave a gap or overlap
            // cannot be one run of words from --address.
            if (!read.firstRowAddress)
                read.firstRowAddress = static_cast<std::uint16_t>(*address);
            else if (*address != nextRowAddress)
                throw badInput(line + "the row " + common::quoted(row) + " is at word address " + hex(*address, 4) +
                               ", and the rows before end at " + hex(nextRowAddress - 1, 4) +
                               "; a dump's rows load where they say, one after another, so this row must start at " +
                               hex(nextRowAddress, 4));
            nextRowAddress = static_cast<std::uint32_t>(*address + tokens.size() - 1);
        }
        for (std::size_t at = dumpRow ? 1 : 0; at < tokens.size(); ++at) {
            const auto token = tokens[at];
            const std::string where = line + common::quoted(token);
            const auto value = dumpRow ? (allHexDigits(token) ? parseNumber("0x" + std::string(token)) : std::nullopt)
                                       : parseNumber(token);
            if (!value)
                throw badInput(where +
                               (dumpRow ? " is not a hex word (a row of a dump holds hex digits alone)"
                                        : " is not a number (write decimal, or hex with 0x)") +
                               (token.find(byteOrderMark) != std::string_view::npos
                                    ? "; it holds an invisible byte-order mark (U+FEFF), which only the very start "
                                      "of the file may hold"
                                    : ""));
            // A dump writes each word in its format's digits: the other
            // format's count means the file is a dump of the other format.
            if (dumpRow && token.size() != static_cast<std::size_t>(hexDigits(format))) {
                const WordFormat other = otherFormat(format);
                if (token.size() == static_cast<std::size_t>(hexDigits(other)))
                    throw badInput(where + " is a word of a " + bitsText(other) + " dump (" +
                                   std::to_string(hexDigits(other)) + " hex digits), and this load is of " +
                                   bitsText(format) + " words; load the file with --format " +
                                   std::to_string(static_cast<unsigned>(other)));
                throw badInput(where + " is not a word of a " + bitsText(format) + " dump, which writes " +
                               std::to_string(hexDigits(format)) + " hex digits a word");
            }
            if (*value > largestWord(format))
                throw badInput(where + " does not fit a " + bitsText(format) + " word (largest " +
                               hex(largestWord(format)) + ")");
            read.words.push_back(static_cast<std::uint32_t>(*value));
        }
    });
    return read;
}

std::vector<std::uint32_t> readWordFile(const std::string& file, std::uint16_t address, WordFormat format, bool raw)
{
    const std::string source = "FILE " + common::quoted(file);
    const std::string words = std::to_string(boardMemoryWords);
    const std::string bits = std::to_string(static_cast<unsigned>(format));
    std::vector<std::uint32_t> read;
    if (raw) {
        const std::string content =
            readInput(file, "FILE", limits::rawWordFileBytes(format),
                      "what the board's " + words + " words take as raw " + bits + "-bit words (" +
                          std::to_string(rawBytesPerWord(format)) + " bytes each)");
        read = parseRawWords(content, format, source);
    } else {
        const std::string content = readInput(file, "FILE", limits::textWordFileBytes,
                                               "the most a word file may take (" +
                                                   std::to_string(limits::textBytesPerWord) +
                                                   " bytes for each of the board's " + words + " words)");
        auto text = parseWordText(content, format, source);
        if (text.firstRowAddress && *text.firstRowAddress != address)
            throw badInput(source + " is a dump whose first row is at word address " +
                           hex(*text.firstRowAddress, 4) + ", and --address is " + hex(address, 4) +
                           "; its rows load where they say (give --address " + hex(*text.firstRowAddress, 4) + ")");
        read = std::move(text.words);
    }
    if (read.empty())
        throw badInput(source + " holds no words");
    checkRegion(address, static_cast<std::uint32_t>(read.size()), source);
    return read;
}

std::vector<std::uint32_t> parseRawWords(std::string_view bytes, WordFormat format, const std::string& source)
{
    const unsigned width = rawBytesPerWord(format);
    if (bytes.size() % width != 0)
        throw badInput(source + ": " + std::to_string(bytes.size()) + " bytes are not a whole number of " +
                       std::to_string(width) + "-byte words");
    std::vector<std::uint32_t> words;
    words.reserve(bytes.size() / width);
    for (std::size_t offset = 0; offset < bytes.size(); offset += width) {
        std::uint32_t word = 0;
        for (unsigned byte = 0; byte < width; ++byte)
            word |= std::uint32_t{static_cast<unsigned char>(bytes[offset + byte])} << (8 * byte);
        words.push_back(word);
    }
    return words;
}

std::string rawWords(std::span<const std::uint32_t> words, WordFormat format)
{
    const unsigned width = rawBytesPerWord(format);
    std::string bytes;
    bytes.reserve(words.size() * width);
    for (const std::uint32_t word : words) {
        for (unsigned byte = 0; byte < width; ++byte)
            bytes.push_back(static_cast<char>((word >> (8 * byte)) & 0xFF));
    }
    return bytes;
}

std::string dumpText(std::uint16_t firstAddress, std::span<const std::uint32_t> words, WordFormat format)
{
    std::string text;
    for (std::size_t index = 0; index < words.size(); ++index) {
        if (index % dumpWordsPerRow == 0) {
            if (index != 0)
                text += '\n';
            text += hex(firstAddress + index, 4).substr(2) + dumpRowMark;
        }
        text += ' ';
        text += hex(words[index], hexDigits(format)).substr(2);
    }
    if (!words.empty())
        text += '\n';
    return text;
}

std::vector<Mismatch> compareWords(std::uint16_t firstAddress, std::span<const std::uint32_t> wrote,
                                   std::span<const std::uint32_t> read)
{
    std::vector<Mismatch> mismatches;
    for (std::size_t index = 0; index < wrote.size(); ++index) {
        const std::uint32_t found = index < read.size() ? read[index] : 0;
        if (found != wrote[index])
            mismatches.push_back({static_cast<std::uint16_t>(firstAddress + index), wrote[index], found});
    }
    return mismatches;
}

std::string describe(const Mismatch& mismatch, WordFormat format)
{
    return "word address " + hex(mismatch.address, 4) + ": wrote " + hex(mismatch.wrote, hexDigits(format)) +
           ", read back " + hex(mismatch.read, hexDigits(format));
}

} // namespace darozo::tool
