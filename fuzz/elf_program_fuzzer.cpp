// The reader of a host's ELF file that `darozo run --trace` uses to say that
// a host executes IN and OUT itself (tools/launcher/host_program.cpp). The
// input is the file. It reads nothing outside the bytes (the sanitizers
// tell), tells only of a file with the ELF magic, and a file it tells of
// tells the same with more bytes after it: every read lay within the file.

#include <cstdint>
#include <vector>

#include "fuzz_checks.hpp"
#include "launcher/host_program.hpp"

namespace {

constexpr const char* name = "elf program fuzzer";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<unsigned char> bytes(data, data + size);
    const auto use = darozo::tool::elfPortUse(bytes);
    if (!use)
        return 0;
    if (size < 4 || data[0] != 0x7F || data[1] != 'E' || data[2] != 'L' || data[3] != 'F')
        fuzz::fail(name, "a file without the ELF magic is read as one");
    std::vector<unsigned char> longer = bytes;
    longer.insert(longer.end(), 64, 0xA5);
    if (darozo::tool::elfPortUse(longer) != use)
        fuzz::fail(name, "bytes after the file change what it says");
    return 0;
}
