#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "darozo32.h"
#include "scripted_ports_test.hpp"

using darozo::portio::inWord;
using darozo::portio::outWord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A process of its own: nothing may have called the library before this.
class FreshlyLoaded : public ScriptedPortsTest {};

TEST_F(FreshlyLoaded, NoBoardIsSelectedUntilTheHostSelectsOne)
{
    VexaReset();
    std::array<std::int32_t, 2> buffer{1, 2};
    std::array<std::int16_t, 2> narrow{3, 4};
    VexaMemoryRead(0x4000, buffer.data(), 2);
    VexaMemoryWrite(0x0000, buffer.data(), 2);
    VexaMemoryRead16(0x0000, narrow.data(), 2);
    VexaMemoryWrite16(0x4000, narrow.data(), 2);
    EXPECT_THAT(trace(), IsEmpty());
    EXPECT_THAT(buffer, ElementsAre(1, 2));
    EXPECT_THAT(narrow, ElementsAre(3, 4));

    // The shadow starts invalid too: the first transfer loads the register.
    VexaPortSet(0x300);
    VexaMemoryRead16(0x3FFF, narrow.data(), 1);
    EXPECT_THAT(trace(), ElementsAre(outWord(0x302, 0x7FFF), inWord(0x300, 0xFFFF)));
}
