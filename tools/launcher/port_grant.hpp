#pragma once

// The ports that `darozo run` grants a host program on a real board, as the
// tool hands them to the host's preload: "FIRST-LAST" ranges in upper-case
// hex, separated by commas, for example "0x0300-0x0305,0x0378-0x037A". The
// reader is used inside the preload, so it allocates nothing and needs no C++
// runtime.

#include <cstdint>

#include "environment_variables.hpp"

namespace darozo::tool {

inline constexpr const char* portGrantVariable = common::environment::handoff::portGrant;

// Calls grant(first, last) for each range of `text`; false, after the ranges
// before it, at the first thing that is not a range of ports.
template <typename Grant>
bool readPortGrant(const char* text, Grant&& grant)
{
    const auto number = [](const char*& at, std::uint32_t& value) {
        if (at[0] != '0' || at[1] != 'x')
            return false;
        at += 2;
        value = 0;
        const char* first = at;
        for (;; ++at) {
            const char c = *at;
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else
                break;
            value = value * 16 + digit;
            if (value > 0xFFFF)
                return false;
        }
        return at != first;
    };
    if (text == nullptr || *text == '\0')
        return true;
    for (const char* at = text;;) {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        if (!number(at, first) || *at++ != '-' || !number(at, last) || last < first)
            return false;
        grant(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last));
        if (*at == '\0')
            return true;
        if (*at++ != ',')
            return false;
    }
}

} // namespace darozo::tool
