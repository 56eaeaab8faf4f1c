#include "trace_fields.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "trace_file.hpp"

namespace darozo::virt::fields {

namespace {

using ports::PortCall;
namespace keys = trace::keys;

constexpr std::size_t longestProgramPath = 1024;

std::uint16_t low16(std::int32_t value)
{
    return static_cast<std::uint16_t>(value);
}

} // namespace

char* putCallFields(char* fields, const ports::CallNote& note)
{
    char* at = putTab(put(fields, ports::nameOf(note.call)));
    switch (note.call) {
    case PortCall::VexaInpb:
    case PortCall::VexaInpw:
        at = putHex(putKey(at, keys::port, true), low16(note.first), 4);
        break;
    case PortCall::VexaOutpb:
        at = putHex(putKey(at, keys::port, true), low16(note.first), 4);
        at = putHex(putKey(at, keys::value), static_cast<std::uint32_t>(note.second), 2);
        break;
    case PortCall::VexaOutpw:
        at = putHex(putKey(at, keys::port, true), low16(note.first), 4);
        at = putHex(putKey(at, keys::value), low16(note.second), 4);
        break;
    case PortCall::VexaPortSet:
        at = putHex(putKey(at, keys::base, true), low16(note.first), 4);
        break;
    case PortCall::VexaReset:
        at = put(at, trace::absent);
        break;
    case PortCall::VexaMemoryRead:
    case PortCall::VexaMemoryWrite:
    case PortCall::VexaMemoryRead16:
    case PortCall::VexaMemoryWrite16:
        at = putHex(putKey(at, keys::address, true), low16(note.first), 4);
        at = putSigned(putKey(at, keys::count), static_cast<std::int16_t>(note.second));
        if (note.nullBuffer)
            at = put(putKey(at, keys::buffer), trace::nullBuffer);
        break;
    }
    return at;
}

std::string headerLine()
{
    std::string line(1, trace::comment);
    for (const auto name : trace::columnNames) {
        line += name;
        line += trace::separator;
    }
    line.back() = '\n';
    return line;
}

std::string utcNow()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto milliseconds = duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char text[40] = "?";
    if (const auto utc = utcTimeOf(system_clock::to_time_t(now))) {
        const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &*utc);
        std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(milliseconds));
    }
    return text;
}

std::string oneField(std::string text)
{
    if (text.size() > longestProgramPath)
        text.resize(longestProgramPath);
    for (char& character : text) {
        if (character == '\t' || character == '\n' || character == '\r')
            character = '?';
    }
    return text;
}

} // namespace darozo::virt::fields
