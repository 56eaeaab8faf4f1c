// The number parser behind every option, environment variable and word
// (common/numbers.cpp, tools/base/arguments.cpp, tools/base/board_region.cpp), and
// the quoting of a user's text in every message (common/user_text.cpp).
// The input is the text. parseNumber accepts exactly what a model built on
// std::from_chars reads as a number, and a number it accepts prints back
// (decimal and hex) as text it reads to the same value; each option
// accepts exactly the numbers in its range. Quoted and escaped text is
// printable UTF-8 and cut as the header says.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/arguments.hpp"
#include "base/board_region.hpp"
#include "fuzz_checks.hpp"
#include "number_model.hpp"
#include "numbers.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace {

namespace common = darozo::common;
namespace tool = darozo::tool;

constexpr const char* name = "number fuzzer";

std::optional<std::uint32_t> argument(std::string_view text, std::uint32_t low, std::uint32_t high)
{
    try {
        return tool::parseArgument("--it", text, low, high, "it");
    } catch (const tool::ToolError& refusal) {
        if (refusal.code() != tool::Exit::badInput)
            fuzz::fail(name, "a refused argument is not bad input");
        fuzz::checkMessage(name, refusal.what());
        return std::nullopt;
    }
}

template <typename Parse>
void checkOption(std::string_view text, std::optional<std::uint64_t> model, std::uint32_t low, std::uint32_t high,
                 Parse parse)
{
    std::optional<std::uint32_t> parsed;
    try {
        parsed = parse(text);
    } catch (const tool::ToolError& refusal) {
        fuzz::checkMessage(name, refusal.what());
    }
    const bool inRange = model && *model >= low && *model <= high;
    if (parsed.has_value() != inRange || (parsed && *parsed != *model))
        fuzz::fail(name, "an option takes another value than its range allows");
}

void checkNumbers(std::string_view text)
{
    const auto parsed = common::parseNumber(text);
    const auto model = fuzz::modelNumber(text);
    if (parsed != model)
        fuzz::fail(name, "parseNumber and the model disagree");
    if (parsed && *parsed < common::beyondAnyLimit) {
        for (const std::string& printed :
             {std::to_string(*parsed), common::hex(*parsed), common::hex(*parsed, 8), tool::hex(*parsed, 4)}) {
            if (common::parseNumber(printed) != parsed)
                fuzz::fail(name, "a number printed does not read back to its value");
        }
    }

    const auto base = common::parseBoardBase(text);
    const bool baseInRange = model && *model >= tool::lowestBase && *model <= tool::highestBase;
    if (base.has_value() != baseInRange || (base && *base != *model))
        fuzz::fail(name, "parseBoardBase takes a base the library does not act at");

    // Ranges that the input picks from its own length, the tool's own too.
    const auto low = static_cast<std::uint32_t>(text.size() * 0x9E3779B1u % 0x10001u);
    const auto high = low + static_cast<std::uint32_t>(text.size() * 0x85EBCA77u % 0x10000u);
    const std::pair<std::uint32_t, std::uint32_t> ranges[] = {{low, high}, {0, 0xFFFFFFFFu}};
    for (const auto& [first, last] : ranges) {
        const auto value = argument(text, first, last);
        const bool inRange = model && *model >= first && *model <= last;
        if (value.has_value() != inRange || (value && *value != *model))
            fuzz::fail(name, "parseArgument takes a value outside its range, or refuses one inside");
    }
    checkOption(text, model, tool::lowestBase, tool::highestBase, tool::parseBase);
    checkOption(text, model, 0, tool::lastWordAddress, tool::parseWordAddress);
    checkOption(text, model, 1, tool::boardMemoryWords, tool::parseCount);
    try {
        const auto format = tool::parseFormat(text);
        if (static_cast<unsigned>(format) != 16 && static_cast<unsigned>(format) != 24)
            fuzz::fail(name, "a word format other than 16 and 24");
        if (text != "16" && text != "24")
            fuzz::fail(name, "a word format from other text than 16 or 24");
    } catch (const tool::ToolError& refusal) {
        fuzz::checkMessage(name, refusal.what());
    }
}

std::size_t characters(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++at)
        count += (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    return count;
}

void checkQuoting(std::string_view text)
{
    const std::string escaped = common::escaped(text);
    if (!fuzz::safeForATerminal(escaped, false))
        fuzz::fail(name, "escaped text carries a control character or a stray byte");
    if (fuzz::safeForATerminal(text, false) && escaped != text)
        fuzz::fail(name, "escaping changes printable text");
    // Each byte becomes at most \xNN.
    if (escaped.size() > 4 * text.size())
        fuzz::fail(name, "escaped text is longer than four characters a byte");

    const std::string quoted = common::quoted(text);
    if (!fuzz::safeForATerminal(quoted, false) || quoted.size() < 2 || quoted.front() != '\'' ||
        quoted.back() != '\'')
        fuzz::fail(name, "quoted text is not printable text in quotes");
    // 64 characters at most, each shown as up to two escaped bytes ("..."
    // between the halves of a cut).
    if (quoted.size() > 2 + 3 + common::quotedCharacters * 2 * 4)
        fuzz::fail(name, "quoted text is not cut");
    if (fuzz::safeForATerminal(text, false) && characters(text) <= common::quotedCharacters &&
        quoted != "'" + std::string(text) + "'")
        fuzz::fail(name, "short printable text is not quoted as it is");
    if (fuzz::safeForATerminal(text, false) && characters(text) > common::quotedCharacters) {
        const std::size_t shown = characters(quoted) - 2;
        if (shown != common::quotedCharacters + 3 || quoted.find("...") == std::string::npos)
            fuzz::fail(name, "long printable text is not cut to its first and last characters");
        if (quoted.compare(1, 1, text.substr(0, 1)) != 0 ||
            quoted.compare(quoted.size() - 2, 1, text.substr(text.size() - 1)) != 0)
            fuzz::fail(name, "a cut loses the text's first or last byte");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkNumbers(text);
    checkQuoting(text);
    return 0;
}
