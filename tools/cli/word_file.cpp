#include "cli/word_file.hpp"

#include "base/arguments.hpp"
#include "base/files.hpp"
#include "base/input_limits.hpp"
#include "base/text_lines.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

std::vector<std::uint32_t> parseWordText(std::string_view text, WordFormat format, const std::string& source)
{
    std::vector<std::uint32_t> words;
    forEachLine(text, [&](std::size_t lineNumber, const std::vector<std::string_view>& tokens) {
        // A row as dump writes it: its word address in hex and a colon, then
        // hex words without 0x, so that a dump loads back.
        const bool dumpRow = !tokens.empty() && tokens[0].size() > 1 && tokens[0].back() == dumpRowMark;
        for (std::size_t at = 0; at < tokens.size(); ++at) {
            const auto token = tokens[at];
            const std::string where = source + " line " + std::to_string(lineNumber) + ": " + common::quoted(token);
            if (dumpRow && at == 0) {
                const auto address = parseNumber("0x" + std::string(token.substr(0, token.size() - 1)));
                if (!address || *address > lastWordAddress)
                    throw badInput(where + " is not a word address (a row of a dump starts with one, in hex, and " +
                                   "a colon)");
                continue;
            }
            const auto value = dumpRow ? parseNumber("0x" + std::string(token)) : parseNumber(token);
            if (!value)
                throw badInput(where +
                               (dumpRow ? " is not a hex word (a row of a dump holds hex digits alone)"
                                        : " is not a number (write decimal, or hex with 0x)") +
                               (token.find(byteOrderMark) != std::string_view::npos
                                    ? "; it holds an invisible byte-order mark (U+FEFF), which only the very start "
                                      "of the file may hold"
                                    : ""));
            if (*value > largestWord(format))
                throw badInput(where + " does not fit a " + std::to_string(static_cast<unsigned>(format)) +
                               "-bit word (largest " + hex(largestWord(format)) + ")");
            words.push_back(static_cast<std::uint32_t>(*value));
        }
    });
    return words;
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
        read = parseWordText(content, format, source);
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
