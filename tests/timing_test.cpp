#include <gtest/gtest.h>

#include <cstdint>

#include "darozo32.h"
#include "timing/counter_slice.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

using darozo::timing::sampleSlice;
using darozo::timing::sliceAt;

struct SliceCase {
    std::int16_t offset;
    std::uint32_t expected;
};

class Slices : public ::testing::TestWithParam<SliceCase> {};

TEST_P(Slices, ReadFourBytesWithZerosOutsideTheValue)
{
    const auto [offset, expected] = GetParam();
    const auto source = [](std::int64_t& value) {
        value = 0x1122334455667788;
        return true;
    };
    EXPECT_EQ(static_cast<std::uint32_t>(sampleSlice(source, offset)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Slices,
    ::testing::Values(SliceCase{-32768, 0}, SliceCase{-5, 0}, SliceCase{-4, 0}, SliceCase{-3, 0x88000000},
                      SliceCase{-2, 0x77880000}, SliceCase{-1, 0x66778800}, SliceCase{0, 0x55667788},
                      SliceCase{1, 0x44556677}, SliceCase{2, 0x33445566}, SliceCase{3, 0x22334455},
                      SliceCase{4, 0x11223344}, SliceCase{5, 0x00112233}, SliceCase{6, 0x00001122},
                      SliceCase{7, 0x00000011}, SliceCase{8, 0}, SliceCase{32767, 0}));

TEST(Slices, NegativeValuesKeepTheirBits)
{
    EXPECT_EQ(static_cast<std::uint32_t>(sliceAt(-2, 0)), 0xFFFFFFFEu);
    EXPECT_EQ(static_cast<std::uint32_t>(sliceAt(-2, 4)), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<std::uint32_t>(sliceAt(-2, 6)), 0x0000FFFFu);
}

TEST(Slices, AFailedSampleGivesZeroAtEveryOffset)
{
    const auto failing = [](std::int64_t& value) {
        value = 0x1122334455667788; // whatever a failing call left behind
        return false;
    };
    for (int offset = -40; offset <= 40; ++offset)
        EXPECT_EQ(sampleSlice(failing, static_cast<std::int16_t>(offset)), 0) << offset;
}

namespace {

std::int64_t platformCounter()
{
#if defined(_WIN32)
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return value.QuadPart;
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
#endif
}

std::int64_t platformFrequency()
{
#if defined(_WIN32)
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
#else
    return 1'000'000'000;
#endif
}

std::uint32_t low(std::int64_t value)
{
    return static_cast<std::uint32_t>(value);
}
std::uint32_t high(std::int64_t value)
{
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32);
}

} // namespace

TEST(Frequency, SlicesAgreeWithThePlatform)
{
    const std::int64_t frequency = platformFrequency();
    ASSERT_GT(frequency, 0);
    for (std::int16_t offset = -3; offset <= 7; ++offset)
        EXPECT_EQ(QueryFrequency(offset), sliceAt(frequency, offset)) << offset;
    EXPECT_EQ(QueryFrequency(8), 0);
    EXPECT_EQ(QueryFrequency(-4), 0);
}

TEST(Counter, LiesBetweenSamplesTakenAroundIt)
{
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t before = platformCounter();
        const auto highHalf = static_cast<std::uint32_t>(QueryCounter(4));
        const auto lowHalf = static_cast<std::uint32_t>(QueryCounter(0));
        const std::int64_t after = platformCounter();
        EXPECT_GE(highHalf, high(before));
        EXPECT_LE(highHalf, high(after));
        if (high(before) == high(after)) {
            EXPECT_GE(lowHalf, low(before));
            EXPECT_LE(lowHalf, low(after));
        }
    }
}

TEST(Counter, NeverGoesBackwards)
{
    // Compared modulo 2^32, so a wrap of the low half between calls is fine.
    auto previous = static_cast<std::uint32_t>(QueryCounter(0));
    for (int i = 0; i < 100000; ++i) {
        const auto current = static_cast<std::uint32_t>(QueryCounter(0));
        ASSERT_LT(current - previous, 0x80000000u) << "call " << i;
        previous = current;
    }
}
