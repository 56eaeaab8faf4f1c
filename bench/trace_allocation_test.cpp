#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "allocation_counter.hpp"
#include "virtual_copy.hpp"

using namespace darozo::bench;

namespace {

// Once the trace runs, recording an access allocates nothing: not in the
// record, not when the buffer goes to the file.
TEST(TracedAccesses, AllocateNothing)
{
    const auto scratch = std::filesystem::temp_directory_path() /
                         ("darozo32-trace-allocations-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(scratch);
    const auto trace = scratch / "bench.trace";
    const VirtualCopy copy = loadVirtualCopy(DAROZO32_VIRTUAL_LIBRARY, scratch, "traced.so", trace.string());
    static std::int32_t elements32[0x4000];
    static std::int16_t elements16[0x4000];
    copy.portSet(static_cast<std::int16_t>(virtualBase));
    copy.memoryRead(0x4000, elements32, 0x4000);

    const auto sizeBefore = std::filesystem::file_size(trace);
    const auto before = allocationCount();
    for (int access = 0; access < 20000; ++access) {
        copy.inpw(virtualBase);
        copy.outpw(0x378, static_cast<std::int16_t>(access));
    }
    for (int pass = 0; pass < 4; ++pass) {
        for (int word = 0; word < 0x4000; word += 256) {
            copy.memoryRead(static_cast<std::int16_t>(0x4000 | word), elements32 + word, 256);
            copy.memoryWrite16(static_cast<std::int16_t>(word), elements16 + word, 256);
        }
    }
    const auto allocations = allocationCount() - before;
    const auto written = std::filesystem::file_size(trace) - sizeBefore;

    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(written, 100u * 64 * 1024) << "the buffer went to the file many times while counted";
    copy.reset();
    std::filesystem::remove_all(scratch);
}

// The counter is not blind.
TEST(TracedAccesses, TheCounterSeesAnAllocation)
{
    const auto before = allocationCount();
    auto* made = new std::string(100, 'x');
    EXPECT_GT(allocationCount(), before);
    delete made;
}

} // namespace
