#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace darozo::bench {

// A private copy of the virtual library, loaded beside any other: each copy
// makes its own decision about the bus trace at its first port access, so
// one process can time the library untraced, traced to nowhere and traced to
// a file. The exports are reached through these pointers.
struct VirtualCopy {
    void* handle = nullptr;
    std::int16_t (*inpw)(std::uint16_t) = nullptr;
    std::int16_t (*outpw)(std::uint16_t, std::int16_t) = nullptr;
    std::int16_t (*portSet)(std::int16_t) = nullptr;
    void (*reset)() = nullptr;
    void (*memoryRead)(std::int16_t, std::int32_t*, std::int16_t) = nullptr;
    void (*memoryWrite16)(std::int16_t, const std::int16_t*, std::int16_t) = nullptr;
};

// Copies `library` into `directory` under `name` and loads it with the trace
// going to `trace` (empty: no trace), the board's memory in `directory`.
// The copy has made its first port access when this returns.
VirtualCopy loadVirtualCopy(const std::filesystem::path& library, const std::filesystem::path& directory,
                            const std::string& name, const std::string& trace);

inline constexpr std::uint16_t virtualBase = 0x300;

} // namespace darozo::bench
