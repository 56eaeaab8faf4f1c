#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace darozo::ports {

// The exports that reach the ports, named as the host calls them.
enum class PortCall : std::uint8_t {
    VexaInpb,
    VexaInpw,
    VexaOutpb,
    VexaOutpw,
    VexaPortSet,
    VexaReset,
    VexaMemoryRead,
    VexaMemoryWrite,
    VexaMemoryRead16,
    VexaMemoryWrite16,
};

inline constexpr std::array<std::string_view, 10> portCallNames{
    "VexaInpb",  "VexaInpw",       "VexaOutpb",       "VexaOutpw",        "VexaPortSet",
    "VexaReset", "VexaMemoryRead", "VexaMemoryWrite", "VexaMemoryRead16", "VexaMemoryWrite16",
};

constexpr std::string_view nameOf(PortCall call) noexcept
{
    return portCallNames[static_cast<std::size_t>(call)];
}

// The board functions, as against the raw port functions before them.
constexpr bool isBoardCall(PortCall call) noexcept
{
    return call >= PortCall::VexaPortSet;
}

// The block transfers, the last of the board functions.
constexpr bool isTransfer(PortCall call) noexcept
{
    return call >= PortCall::VexaMemoryRead;
}

// An export's arguments as the host passed them: the port, base or board
// address first, then the value or count. Transfers say whether the buffer
// was null, because such a call moves nothing.
struct CallNote {
    PortCall call;
    std::int32_t first = 0;
    std::int32_t second = 0;
    bool nullBuffer = false;
};

// A backend that wants to know which export its accesses serve (the virtual
// board's bus trace) declares these two.
template <typename Bus>
concept NotesCalls = requires(const CallNote& note) {
    Bus::beginCall(note);
    Bus::endCall();
};

// Each export holds one of these while it runs. Over any other backend it is
// empty, and the export's code is exactly what it would be without it.
template <typename Bus>
class CallScope {
public:
    explicit CallScope(const CallNote& note) noexcept
    {
        if constexpr (NotesCalls<Bus>)
            Bus::beginCall(note);
        else
            static_cast<void>(note);
    }
    ~CallScope()
    {
        if constexpr (NotesCalls<Bus>)
            Bus::endCall();
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

} // namespace darozo::ports
