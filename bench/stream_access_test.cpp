#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "allocation_counter.hpp"
#include "bench_fixture.hpp"
#include "darozo32.h"
#include "export_streams.hpp"
#include "transfer_cases.hpp"

using namespace darozo::bench;

namespace {

// Two fixtures filled alike: one streamed by the library, one by the floor.
template <typename Case>
class StreamAccesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        library->fill(7);
        floor->fill(7);
    }

    void streamLibrary() { libraryStream<Case>(library->state, library->bus, library->elements<Case>()); }
    void streamFloor() { floorStream<Case>(floor->bus, boardBase, floor->elements<Case>()); }

    std::unique_ptr<StreamFixture> library = std::make_unique<StreamFixture>();
    std::unique_ptr<StreamFixture> floor = std::make_unique<StreamFixture>();
};

using Transfers = ::testing::Types<MemoryRead16Bit, MemoryRead24Bit, MemoryRead16_16Bit, MemoryRead16_24Bit,
                                   MemoryWrite16Bit, MemoryWrite24Bit, MemoryWrite16_16Bit, MemoryWrite16_24Bit>;
TYPED_TEST_SUITE(StreamAccesses, Transfers);

// The floor is a fair yardstick only if it does the library's work: the same
// elements out of the same port words, the same port words out of the same
// elements, with the same accesses (the library's own are the protocol's
// minimum, which board_protocol_test checks through the exports).
TYPED_TEST(StreamAccesses, FloorDoesTheLibrarysWork)
{
    this->streamLibrary();
    this->streamFloor();
    const auto* libraryElements = this->library->template elements<TypeParam>();
    const auto* floorElements = this->floor->template elements<TypeParam>();
    EXPECT_TRUE(std::equal(libraryElements, libraryElements + boardWords, floorElements));
    EXPECT_EQ(this->library->bus.stream, this->floor->bus.stream);
    EXPECT_EQ(this->library->bus.dataAccesses, this->floor->bus.dataAccesses);
    EXPECT_EQ(this->library->bus.addressWrites, this->floor->bus.addressWrites);
}

// Every path a host's transfer can take, the exports of the memory-cell build
// included, runs without touching the heap.
TYPED_TEST(StreamAccesses, NoPathAllocates)
{
    VexaPortSet(static_cast<std::int16_t>(boardBase));
    const auto before = allocationCount();
    this->streamLibrary();
    this->streamFloor();
    libraryStream<TypeParam>(this->library->state, this->library->cells, this->library->template elements<TypeParam>());
    exportStream<TypeParam>(this->library->template elements<TypeParam>());
    EXPECT_EQ(allocationCount() - before, 0u);
}

// The no-allocation figures mean something only if the counter sees
// allocations at all, whoever makes them.
TEST(AllocationCounter, SeesMallocAndOperatorNew)
{
    const auto before = allocationCount();
    void* block = std::malloc(64);
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
    EXPECT_EQ(allocationCount() - before, 1u);
    auto owned = std::make_unique<std::uint64_t[]>(64);
    asm volatile("" : : "r"(owned.get()) : "memory");
    EXPECT_EQ(allocationCount() - before, 2u);
}

} // namespace
