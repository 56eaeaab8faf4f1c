#include "trace_settings.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "trace_format.hpp"

namespace darozo::virt {

std::optional<std::uint64_t> parseTraceLimit(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data() || value == 0)
        return std::nullopt;
    const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
    int shift = 0;
    if (suffix == "K" || suffix == "k")
        shift = 10;
    else if (suffix == "M" || suffix == "m")
        shift = 20;
    else if (suffix == "G" || suffix == "g")
        shift = 30;
    else if (!suffix.empty())
        return std::nullopt;
    if (value > (std::uint64_t{1} << (62 - shift)))
        return std::nullopt;
    return value << shift;
}

std::optional<TraceSettings> traceSettingsFromEnvironment(TraceBoard board, std::uint16_t (*boardBase)())
{
    const char* path = std::getenv(trace::pathVariable);
    if (path == nullptr || *path == '\0')
        return std::nullopt;
    TraceSettings settings{std::filesystem::absolute(path), trace::defaultLimit, boardBase(), board};
    if (const char* limit = std::getenv(trace::limitVariable); limit != nullptr && *limit != '\0') {
        if (const auto parsed = parseTraceLimit(limit))
            settings.limit = *parsed;
        else
            std::fprintf(stderr, "%s: %s=%s is not a size in bytes (such as 1000000 or 64M);"
                                 " the trace stops at %llu bytes\n", speakerFor(board), trace::limitVariable, limit,
                         static_cast<unsigned long long>(settings.limit));
    }
    return settings;
}

} // namespace darozo::virt
