#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "numbers.hpp"
#include "ports/call_note.hpp"
#include "trace_format.hpp"

// The text of a bus trace record's fields, written straight into the
// recorder's buffer: each function writes at `at` and returns the end. The
// numbers go through std::to_chars (see trace_clock.hpp for the figures that
// chose it over a hand-tuned writer).
namespace darozo::virt::fields {

inline char* put(char* at, std::string_view text)
{
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

inline char* put(char* at, char character)
{
    *at = character;
    return at + 1;
}

inline char* putDecimal(char* at, std::uint64_t value)
{
    return std::to_chars(at, at + 20, value).ptr;
}

inline char* putSigned(char* at, std::int64_t value)
{
    return std::to_chars(at, at + 20, value).ptr;
}

using common::putHex;

// Copies a short field of `length` bytes by copying `size`, a constant:
// the compiler makes that a few moves instead of a call. The source holds
// `size` bytes, and a record always has room for that much beyond its end.
template <std::size_t size>
char* putShort(char* at, const char* field, std::size_t length)
{
    std::memcpy(at, field, size);
    return at + length;
}

inline char* putKey(char* at, std::string_view key, bool first = false)
{
    if (!first)
        at = put(at, ' ');
    at = put(at, key);
    return put(at, '=');
}

inline char* putTab(char* at)
{
    return put(at, trace::separator);
}

inline char* putAbsent(char* at)
{
    return putTab(put(at, trace::absent));
}

// The function and arguments fields of an export.
char* putCallFields(char* at, const ports::CallNote& note);

// The comment line that names the columns, at the top of the file.
std::string headerLine();

// The time now, as the begin record gives it: 2024-01-31T12:00:00.000Z.
std::string utcNow();

// A program path inside one field: tabs and line ends would split it.
std::string oneField(std::string text);

} // namespace darozo::virt::fields
