#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "darozo32.h"
#include "scripted_ports_test.hpp"
#include "widened.hpp"

using darozo::portio::inByte;
using darozo::portio::inWord;
using darozo::portio::outByte;
using darozo::portio::outWord;
using darozo::portio::PortAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RawPorts : public ScriptedPortsTest {};

TEST_F(RawPorts, VersionIsThreeAndTouchesNoPort)
{
    EXPECT_EQ(VexaIoVersion(), 3);
    VexaOutpw(0x300, 1);
    trace();
    EXPECT_EQ(VexaIoVersion(), 3);
    EXPECT_THAT(trace(), IsEmpty());
}

struct ByteInputCase {
    std::uint16_t port;
    std::uint8_t delivered;
    std::int16_t expected;
};

class ByteInput : public ScriptedPortsTest, public ::testing::WithParamInterface<ByteInputCase> {};

TEST_P(ByteInput, SignExtendsTheByteRead)
{
    const auto& c = GetParam();
    ports.queue(c.port, c.delivered);
    EXPECT_EQ(VexaInpb(c.port), c.expected);
    EXPECT_THAT(trace(), ElementsAre(inByte(c.port, c.delivered)));
}

INSTANTIATE_TEST_SUITE_P(Table, ByteInput,
                         ::testing::Values(ByteInputCase{0x300, 0x00, 0}, ByteInputCase{0x300, 0x7F, 127},
                                           ByteInputCase{0x300, 0x80, -128}, ByteInputCase{0x300, 0xFF, -1},
                                           ByteInputCase{0x0000, 0x12, 0x12}, ByteInputCase{0xFFFF, 0xC3, -61},
                                           ByteInputCase{0x0080, 0x01, 1}));

struct WordInputCase {
    std::uint16_t port;
    std::uint16_t delivered;
    std::int16_t expected;
};

class WordInput : public ScriptedPortsTest, public ::testing::WithParamInterface<WordInputCase> {};

TEST_P(WordInput, ReturnsTheWordAsRead)
{
    const auto& c = GetParam();
    ports.queue(c.port, c.delivered);
    EXPECT_EQ(VexaInpw(c.port), c.expected);
    EXPECT_THAT(trace(), ElementsAre(inWord(c.port, c.delivered)));
}

INSTANTIATE_TEST_SUITE_P(Table, WordInput,
                         ::testing::Values(WordInputCase{0x300, 0x8000, -32768}, WordInputCase{0x300, 0xFFFF, -1},
                                           WordInputCase{0x300, 0x7FFF, 32767}, WordInputCase{0x0000, 0x1234, 0x1234},
                                           WordInputCase{0xFFFF, 0x00FF, 255}));

struct ByteOutputCase {
    std::uint16_t port;
    std::int32_t value;
    std::uint8_t written;
    std::int32_t returned;
};

class ByteOutput : public ScriptedPortsTest, public ::testing::WithParamInterface<ByteOutputCase> {};

TEST_P(ByteOutput, WritesTheLowByteAndReturnsItZeroExtended)
{
    const auto& c = GetParam();
    EXPECT_EQ(VexaOutpb(c.port, c.value), c.returned);
    EXPECT_THAT(trace(), ElementsAre(outByte(c.port, c.written)));
}

INSTANTIATE_TEST_SUITE_P(Table, ByteOutput,
                         ::testing::Values(ByteOutputCase{0x378, 0x1FF, 0xFF, 255}, ByteOutputCase{0x378, -1, 0xFF, 255},
                                           ByteOutputCase{0x378, 0x80, 0x80, 128}, ByteOutputCase{0x378, 0, 0, 0},
                                           ByteOutputCase{0x378, 0x12345678, 0x78, 0x78},
                                           ByteOutputCase{0x0000, -256, 0x00, 0}, ByteOutputCase{0xFFFF, 0x7F, 0x7F, 127}));

struct WordOutputCase {
    std::uint16_t port;
    std::uint16_t value;
};

class WordOutput : public ScriptedPortsTest, public ::testing::WithParamInterface<WordOutputCase> {};

TEST_P(WordOutput, WritesAndReturnsTheWord)
{
    const auto& c = GetParam();
    EXPECT_EQ(VexaOutpw(c.port, static_cast<std::int16_t>(c.value)), static_cast<std::int16_t>(c.value));
    EXPECT_THAT(trace(), ElementsAre(outWord(c.port, c.value)));
}

INSTANTIATE_TEST_SUITE_P(Table, WordOutput,
                         ::testing::Values(WordOutputCase{0x300, 0xFFFF}, WordOutputCase{0x300, 0x8000},
                                           WordOutputCase{0x302, 0x1234}, WordOutputCase{0x0000, 0x0001},
                                           WordOutputCase{0xFFFF, 0xA55A}));

using WideInput = std::int16_t(DAROZO32_CALL*)(std::uint32_t);
using WideByteOutput = std::int32_t(DAROZO32_CALL*)(std::uint32_t, std::int32_t);
using WideWordOutput = std::int16_t(DAROZO32_CALL*)(std::uint32_t, std::uint32_t);

class WideArguments : public ScriptedPortsTest {};

TEST_F(WideArguments, PortNumbersUseTheirLow16Bits)
{
    const auto inpb = widened<WideInput>(&VexaInpb);
    const auto inpw = widened<WideInput>(&VexaInpw);
    const auto outpb = widened<WideByteOutput>(&VexaOutpb);
    const auto outpw = widened<WideWordOutput>(&VexaOutpw);
    ports.queue(0x0300, {0x00FE, 0xBEEF});

    EXPECT_EQ(inpb(0xDEAD0300u), -2);
    EXPECT_EQ(inpw(0xFFFF0300u), static_cast<std::int16_t>(0xBEEF));
    EXPECT_EQ(outpb(0x12340378u, 0x1AB), 0xAB);
    EXPECT_EQ(outpw(0x80000302u, 0xCAFE1234u), 0x1234);

    EXPECT_THAT(trace(), ElementsAre(inByte(0x300, 0xFE), inWord(0x300, 0xBEEF), outByte(0x378, 0xAB),
                                     outWord(0x302, 0x1234)));
}
