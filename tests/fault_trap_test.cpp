/*
 * Tests how port instructions that fault in user mode are decoded and served, and what becomes of
 * other faults. The Decoding cases feed raw bytes to the decoder alone. The Trap tests execute
 * real in and out instructions and compare registers and trace. The last tests raise faults the
 * trap must not serve: an earlier handler has to receive them, and without one the process has to
 * die as it would with no trap. Only one trap can exist at a time, which shapes the setup of
 * several tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "port_instruction.hpp"
#include "scripted_ports_test.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

using darozo::portio::Access;
using darozo::portio::decodePortInstruction;
using darozo::portio::FaultTrap;
using darozo::portio::inByte;
using darozo::portio::inWord;
using darozo::portio::outByte;
using darozo::portio::outWord;
using darozo::portio::PortInstruction;
using darozo::portio::Width;
using ::testing::ElementsAre;

struct DecodeCase {
    std::vector<std::uint8_t> code;
    // Empty when the decoder must refuse the bytes.
    std::optional<PortInstruction> expected;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, RecognisesExactlyTheByteAndWordForms)
{
    auto code = GetParam().code;
    // Pads with one-byte NOPs, so the decoder can look past a short instruction without leaving
    // the buffer. The longest case has three bytes, so none is cut.
    code.resize(4, 0x90);
    const auto decoded = decodePortInstruction(code.data());
    const auto& expected = GetParam().expected;
    // Checked first because the lines below dereference both optionals.
    ASSERT_EQ(decoded.has_value(), expected.has_value());
    if (!expected)
        return;
    EXPECT_EQ(decoded->access, expected->access);
    EXPECT_EQ(decoded->width, expected->width);
    EXPECT_EQ(decoded->portInDx, expected->portInDx);
    EXPECT_EQ(decoded->immediatePort, expected->immediatePort);
    EXPECT_EQ(decoded->length, expected->length);
}

constexpr PortInstruction viaDx(Access access, Width width, std::size_t length)
{
    // With the port in DX, immediatePort is expected to be 0.
    return {access, width, true, 0, length};
}
constexpr PortInstruction immediate(Access access, Width width, std::uint8_t port, std::size_t length)
{
    return {access, width, false, port, length};
}

// The prefix 0x66 turns a doubleword form into a word form and adds one to the length: 66 E5 40
// reads a word from port 0x40 and is three bytes long.
INSTANTIATE_TEST_SUITE_P(
    Table, Decoding,
    ::testing::Values(DecodeCase{{0xEC}, viaDx(Access::in, Width::byte, 1)},
                      DecodeCase{{0x66, 0xED}, viaDx(Access::in, Width::word, 2)},
                      DecodeCase{{0xEE}, viaDx(Access::out, Width::byte, 1)},
                      DecodeCase{{0x66, 0xEF}, viaDx(Access::out, Width::word, 2)},
                      DecodeCase{{0xE4, 0x80}, immediate(Access::in, Width::byte, 0x80, 2)},
                      DecodeCase{{0x66, 0xE5, 0x40}, immediate(Access::in, Width::word, 0x40, 3)},
                      DecodeCase{{0xE6, 0xFF}, immediate(Access::out, Width::byte, 0xFF, 2)},
                      DecodeCase{{0x66, 0xE7, 0x00}, immediate(Access::out, Width::word, 0x00, 3)},
                      // Doubleword forms, a prefixed byte form, and other privileged instructions.
                      DecodeCase{{0xED}, std::nullopt}, DecodeCase{{0xEF}, std::nullopt},
                      DecodeCase{{0xE5, 0x10}, std::nullopt}, DecodeCase{{0x66, 0xEC}, std::nullopt},
                      DecodeCase{{0xF4}, std::nullopt}, DecodeCase{{0xFA}, std::nullopt},
                      DecodeCase{{0x0F, 0x0B}, std::nullopt}, DecodeCase{{0x6C}, std::nullopt}));

class Trap : public ScriptedPortsTest {};

// The library always names the port in DX; a host's own code may use the
// immediate forms, which the trap serves as well.
TEST_F(Trap, ServesImmediateFormsAndKeepsTheRestOfTheAccumulator)
{
    ports.queue(0x80, std::uint16_t{0x5A});
    ports.queue(0x40, std::uint16_t{0xBEEF});
    std::uint32_t afterByte = 0x11223344;
    std::uint32_t afterWord = 0x55667788;
    // The "+a" operand hands over the whole 32-bit register, so the test sees whether bits beyond
    // the byte or word read were disturbed: 0x11223344 must become 0x1122335A.
    asm volatile("inb $0x80, %b0" : "+a"(afterByte));
    asm volatile("inw $0x40, %w0" : "+a"(afterWord));
    asm volatile("outb %b0, $0x81" : : "a"(0xAABBCCDDu));
    asm volatile("outw %w0, $0x42" : : "a"(0xAABBCCDDu));
    EXPECT_EQ(afterByte, 0x1122335Au);
    EXPECT_EQ(afterWord, 0x5566BEEFu);
    EXPECT_THAT(trace(), ElementsAre(inByte(0x80, 0x5A), inWord(0x40, 0xBEEF), outByte(0x81, 0xDD),
                                     outWord(0x42, 0xCCDD)));
}

TEST_F(Trap, UnansweredPortsReadAsAnAbsentDevice)
{
    darozo::portio::PortMap bare;
    // The fixture's trap has to go first, since a second one beside it would throw.
    trap.reset();
    FaultTrap bareTrap(bare);
    // Ports above 0xFF do not fit the immediate form and must be named in DX.
    std::uint16_t dx = 0x2F8;
    std::uint32_t value = 0;
    asm volatile("inb %w1, %b0" : "+a"(value) : "d"(dx));
    EXPECT_EQ(value, 0xFFu);
    EXPECT_THAT(bare.takeTrace(), ElementsAre(inByte(0x2F8, 0xFF)));
}

TEST(TrapLifetime, OnlyOneTrapAtATime)
{
    darozo::portio::PortMap map;
    FaultTrap first(map);
    EXPECT_ANY_THROW(FaultTrap second(map));
}

// Faults that are not port accesses must reach whoever handled them before
// the trap, and crash the process when nobody did.
namespace {

void executeHalt()
{
    // A privileged instruction of one byte, which faults in user mode and is no port access.
    asm volatile("hlt");
}

void executeDoublewordInput()
{
    std::uint32_t value = 0;
    std::uint16_t dx = 0x300;
    // A port access, but of the doubleword form the decoder refuses, so the trap must pass its
    // fault on.
    asm volatile("inl %w1, %0" : "+a"(value) : "d"(dx));
}

// The undefined-behaviour sanitizer would report the store before it faults;
// this test wants the fault itself.
__attribute__((no_sanitize("undefined"))) void dereferenceNull()
{
    *static_cast<volatile int*>(nullptr) = 1;
}

// Meant for a death test's child process: no earlier handler is installed here, so a fault the
// trap passes on should end the process.
void crashUnderTrap(void (*fault)())
{
    darozo::portio::PortMap map;
    FaultTrap trap(map);
    fault();
}

// Global because a handler receives no context pointer of the test's own.
int haltsSeen = 0;

#if defined(_WIN32)
LONG CALLBACK skipHalt(EXCEPTION_POINTERS* exception)
{
    if (exception->ExceptionRecord->ExceptionCode != STATUS_PRIVILEGED_INSTRUCTION)
        return EXCEPTION_CONTINUE_SEARCH;
    ++haltsSeen;
#if defined(_WIN64)
    // hlt is one byte long. Without this step execution would resume at the same instruction and
    // fault again without end.
    exception->ContextRecord->Rip += 1;
#else
    exception->ContextRecord->Eip += 1;
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct EarlierHandler {
    // Registered last in the chain, so the trap (first) sees every fault before it.
    EarlierHandler() : handle(AddVectoredExceptionHandler(0, skipHalt)) {}
    ~EarlierHandler() { RemoveVectoredExceptionHandler(handle); }
    void* handle;
};

// Windows ends a process on an unhandled exception with the exception's code: 0xC0000005 is an
// access violation, 0xC0000096 a privileged instruction.
const auto crashed = ::testing::ExitedWithCode(static_cast<int>(0xC0000005));
const auto crashedOnPrivileged = ::testing::ExitedWithCode(static_cast<int>(0xC0000096));
#else
void skipHalt(int, siginfo_t*, void* raw)
{
    ++haltsSeen;
#if defined(__x86_64__)
    // The kernel restores the registers from this context when the handler returns, so the change
    // moves execution past the one-byte hlt.
    static_cast<ucontext_t*>(raw)->uc_mcontext.gregs[REG_RIP] += 1;
#else
    static_cast<ucontext_t*>(raw)->uc_mcontext.gregs[REG_EIP] += 1;
#endif
}

// Has to be built before the trap and destroyed after it: each sigaction call replaces the handler
// in place, so the other order would displace the trap.
struct EarlierHandler {
    EarlierHandler()
    {
        struct sigaction action {};
        action.sa_sigaction = skipHalt;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, &previous);
    }
    ~EarlierHandler() { sigaction(SIGSEGV, &previous, nullptr); }
    struct sigaction previous {};
};

const auto crashed = ::testing::KilledBySignal(SIGSEGV);
// Linux reports a privileged instruction in user mode as SIGSEGV too, so both kinds of crash look
// alike here.
const auto crashedOnPrivileged = ::testing::KilledBySignal(SIGSEGV);
#endif

} // namespace

TEST(TrapPassesOn, OtherFaultsToTheEarlierHandler)
{
    haltsSeen = 0;
    EarlierHandler earlier;
    {
        darozo::portio::PortMap map;
        FaultTrap trap(map);
        executeHalt();
    }
    // Reaching this line shows that execution went on after the hlt, and the count that the
    // handler ran exactly once.
    EXPECT_EQ(haltsSeen, 1);
}

TEST(TrapPassesOnDeathTest, RealCrashesStillCrash)
{
    // This style runs the test program anew for each child instead of continuing a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(crashUnderTrap(dereferenceNull), crashed, "");
    EXPECT_EXIT(crashUnderTrap(executeHalt), crashedOnPrivileged, "");
    EXPECT_EXIT(crashUnderTrap(executeDoublewordInput), crashedOnPrivileged, "");
}
