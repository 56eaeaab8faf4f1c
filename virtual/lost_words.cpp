/*
 * Turns reports of lost words and lost traces into bytes and back, and hands them to
 * sendLossReport. Both kinds share one form, five fields each ended by a NUL, which putField
 * writes and splitReport takes apart; the first field tells them apart, a number for words and a
 * fixed mark for a trace. Decoding gives nothing for a wrong count of fields, an overlong field or
 * a malformed number. holdReport and heldReports are a second layer, which packs whole reports as
 * hex text for a place that cannot hold NULs. The functions share no state.
 */
#include "lost_words.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace darozo::virt {

namespace {

constexpr std::size_t lossFields = 5;
constexpr std::string_view lostTraceMark = "trace";

// Takes just the spelling that std::to_string gives, so that each number has one accepted text:
// "0" and "70" pass, while "", "07", "+7", "7 " and a value past 64 bits give nothing.
std::optional<std::uint64_t> decimal(std::string_view text)
{
    std::uint64_t value = 0;
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops without an error at the first character that is no digit, so the end must
    // be compared too, or "12x" would pass as 12.
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

void putField(std::string& report, std::string_view field)
{
    // A NUL inside the text would end the field early and shift those after it, so the text is cut
    // there. Without one, find gives npos and the length limit decides.
    field = field.substr(0, std::min(field.find('\0'), longestLossField));
    report.append(field);
    report.push_back('\0');
}

} // namespace

std::string holdReport(std::string_view held, std::string_view report)
{
    std::string result(held);
    // Hex digits hold no ';', so counting them counts the reports. At the limit the oldest reports
    // stay and the new one is dropped, which bounds the size a reader must make room for.
    if (static_cast<std::size_t>(std::count(held.begin(), held.end(), ';')) >= mostHeldReports)
        return result;
    constexpr char digits[] = "0123456789ABCDEF";
    for (const char byte : report.substr(0, longestLossReport)) {
        // Through unsigned char, because a plain char may be negative and would then index outside
        // the digits. The byte 0x1F becomes "1F".
        result += digits[static_cast<unsigned char>(byte) >> 4];
        result += digits[static_cast<unsigned char>(byte) & 15];
    }
    result += ';';
    return result;
}

std::vector<std::string> heldReports(std::string_view held)
{
    std::vector<std::string> reports;
    const auto value = [](char digit) -> int {
        if (digit >= '0' && digit <= '9')
            return digit - '0';
        if (digit >= 'A' && digit <= 'F')
            return digit - 'A' + 10;
        return -1;
    };
    // Text after the last ';' is an unfinished report and is ignored. The limit counts the reports
    // accepted, not the entries looked at.
    for (std::size_t end; reports.size() < mostHeldReports && (end = held.find(';')) != std::string_view::npos;
         held.remove_prefix(end + 1)) {
        const std::string_view hex = held.substr(0, end);
        std::string report;
        for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
            const int high = value(hex[at]);
            const int low = value(hex[at + 1]);
            if (high < 0 || low < 0)
                break;
            report += static_cast<char>(high << 4 | low);
        }
        // A bad digit ends the inner loop early and an odd digit is left over; either way the
        // lengths disagree and this entry alone is dropped. "41;4G;42;" gives "A" and "B".
        if (report.size() * 2 == hex.size())
            reports.push_back(std::move(report));
    }
    return reports;
}

std::string formatLossChannel(const LossChannel& channel)
{
    return std::to_string(channel.descriptor) + ":" + std::to_string(channel.identity);
}

std::optional<LossChannel> parseLossChannel(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    // Splitting at the first colon is enough: a second one stays in the identity, which decimal
    // then refuses. "5:1234" gives descriptor 5 and identity 1234; "-1:7" and "5:12:3" give
    // nothing.
    const auto descriptor = decimal(text.substr(0, colon));
    const auto identity = decimal(text.substr(colon + 1));
    if (!descriptor || !identity || *descriptor > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    return LossChannel{static_cast<int>(*descriptor), *identity};
}

// Stays within longestLossReport: two numbers of at most 20 digits and three texts of at most 1024
// bytes, with their NULs, make 42 + 3075 = 3117 bytes. A longer field limit or another field must
// keep that sum under 4096, or splitReport refuses the report.
std::string encodeLostWords(const LostWords& lost)
{
    std::string report;
    putField(report, std::to_string(lost.words));
    putField(report, std::to_string(lost.process));
    putField(report, lost.program);
    putField(report, lost.statePath);
    putField(report, lost.reason);
    return report;
}

// The views point into `report`, so they are good only as long as its bytes are; the decoders copy
// them into strings before they return.
static std::optional<std::array<std::string_view, lossFields>> splitReport(std::string_view report)
{
    // With a NUL as the last byte, the search in the loop below finds an end for each field.
    if (report.size() > longestLossReport || report.empty() || report.back() != '\0')
        return std::nullopt;
    std::array<std::string_view, lossFields> fields;
    std::size_t count = 0;
    for (std::size_t start = 0; start < report.size(); ++count) {
        const std::size_t end = report.find('\0', start);
        // Tested before the field is stored, so that a sixth field is refused instead of written
        // past the array.
        if (count == lossFields || end - start > longestLossField)
            return std::nullopt;
        fields[count] = report.substr(start, end - start);
        start = end + 1;
    }
    if (count != lossFields)
        return std::nullopt;
    return fields;
}

std::optional<LostWords> decodeLostWords(std::string_view report)
{
    const auto fields = splitReport(report);
    if (!fields)
        return std::nullopt;
    // A trace's report stops here, since its mark is not a decimal number.
    const auto words = decimal((*fields)[0]);
    const auto process = decimal((*fields)[1]);
    if (!words || !process)
        return std::nullopt;
    return LostWords{*words, *process, std::string((*fields)[2]), std::string((*fields)[3]),
                     std::string((*fields)[4])};
}

// An empty `error` chooses the wording for the limit, so a refusal by the system must come with a
// text. Limit "100" and firstLeftOut 7 give "... reached its limit of 100 bytes; this process's
// records from 7 on are not in it".
std::string traceCutReason(std::string_view path, std::string_view limit, std::string_view error,
                           std::uint64_t firstLeftOut)
{
    std::string reason = error.empty() ? "the trace file " : "cannot write to the trace file ";
    reason += path;
    if (error.empty()) {
        reason += " reached its limit of ";
        reason += limit;
        reason += " bytes";
    } else {
        reason += " (";
        reason += error;
        reason += ")";
    }
    return reason + "; this process's records from " + std::to_string(firstLeftOut) + " on are not in it";
}

std::string encodeLostTrace(const LostTrace& lost)
{
    std::string report;
    // The mark takes the place of the count of words, so the other four fields keep the positions
    // they have in encodeLostWords.
    putField(report, lostTraceMark);
    putField(report, std::to_string(lost.process));
    putField(report, lost.program);
    putField(report, lost.tracePath);
    putField(report, lost.reason);
    return report;
}

std::optional<LostTrace> decodeLostTrace(std::string_view report)
{
    const auto fields = splitReport(report);
    if (!fields || (*fields)[0] != lostTraceMark)
        return std::nullopt;
    const auto process = decimal((*fields)[1]);
    if (!process)
        return std::nullopt;
    return LostTrace{*process, std::string((*fields)[2]), std::string((*fields)[3]), std::string((*fields)[4])};
}

void reportLostWords(const LostWords& lost) noexcept
{
    // Building the report allocates and may throw, which would end the process in a noexcept
    // function. The report is then dropped, and the caller is not told.
    try {
        sendLossReport(encodeLostWords(lost));
    } catch (...) {
    }
}

void reportLostTrace(const LostTrace& lost) noexcept
{
    try {
        sendLossReport(encodeLostTrace(lost));
    } catch (...) {
    }
}

} // namespace darozo::virt
