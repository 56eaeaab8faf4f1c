#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// The one way the tool reads a text file of its own kinds (word files, the
// board policy): lines, '#' to the line's end a comment, fields between
// blanks. What a Windows editor adds is no field: the CR before the line end
// is a blank, and the UTF-8 byte-order mark it may put at the very start is
// skipped.
namespace darozo::tool {

inline constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

constexpr bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Calls each(lineNumber, fields) for every line of `text`, from line 1, the
// fields of a line without any field too.
template <typename Each>
void forEachLine(std::string_view text, Each&& each)
{
    if (text.starts_with(byteOrderMark))
        text.remove_prefix(byteOrderMark.size());
    std::vector<std::string_view> fields;
    for (std::size_t lineNumber = 1; !text.empty(); ++lineNumber) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = line.substr(0, line.find('#'));
        fields.clear();
        for (std::size_t at = 0; at < line.size();) {
            while (at < line.size() && isBlank(line[at]))
                ++at;
            const std::size_t start = at;
            while (at < line.size() && !isBlank(line[at]))
                ++at;
            if (at > start)
                fields.push_back(line.substr(start, at - start));
        }
        each(lineNumber, fields);
    }
}

} // namespace darozo::tool
