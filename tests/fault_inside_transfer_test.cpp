// A host that survives a fault in the middle of a transfer (a buffer shorter
// than the count that ends at an inaccessible page, caught by its own
// handler) must find its next transfer at the right word: the library cannot
// know how far the board stepped, so it must reload the address register.
// One that survives a fault on VexaReset's write to the reset register (no
// right to it) must find the board released, as a reset leaves it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csetjmp>
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "darozo32.h"
#include "scripted_ports_test.hpp"
#include "transfers.hpp"

using darozo::portio::outWord;
using darozo::portio::PortAccess;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

constexpr std::uint16_t base = 0x300;
constexpr std::uint16_t addressRegister = base + 2;

// Two pages: the first readable and writable, the second not at all.
class GuardedPages {
public:
    GuardedPages()
    {
#if defined(_WIN32)
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        pageSize_ = info.dwPageSize;
        memory_ = static_cast<std::byte*>(VirtualAlloc(nullptr, 2 * pageSize_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD previous = 0;
        VirtualProtect(memory_ + pageSize_, pageSize_, PAGE_NOACCESS, &previous);
#else
        pageSize_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* mapped = mmap(nullptr, 2 * pageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        memory_ = mapped == MAP_FAILED ? nullptr : static_cast<std::byte*>(mapped);
        if (memory_ != nullptr)
            mprotect(memory_ + pageSize_, pageSize_, PROT_NONE);
#endif
    }

    ~GuardedPages()
    {
#if defined(_WIN32)
        VirtualFree(memory_, 0, MEM_RELEASE);
#else
        munmap(memory_, 2 * pageSize_);
#endif
    }

    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    bool usable() const { return memory_ != nullptr; }

    // Room for exactly `elements` elements before the inaccessible page.
    template <typename Element>
    Element* lastElements(std::size_t elements) const
    {
        return reinterpret_cast<Element*>(memory_ + pageSize_ - elements * sizeof(Element));
    }

private:
    std::size_t pageSize_ = 0;
    std::byte* memory_ = nullptr;
};

// Runs `body` and returns whether an access violation ended it early, as a
// host's own structured exception or signal handler would.
#if defined(_WIN32)
void* recoveryPoint[5];

[[noreturn]] void resumeAfterFault()
{
    __builtin_longjmp(recoveryPoint, 1);
}

// What the handler takes: a buffer's end, or a port instruction that no
// trap serves.
DWORD caughtFault = EXCEPTION_ACCESS_VIOLATION;

LONG CALLBACK onAccessViolation(EXCEPTION_POINTERS* exception)
{
    if (exception->ExceptionRecord->ExceptionCode != caughtFault)
        return EXCEPTION_CONTINUE_SEARCH;
    // Continue in resumeAfterFault as if it had been called from the fault.
#if defined(_WIN64)
    exception->ContextRecord->Rsp = (exception->ContextRecord->Rsp & ~DWORD64{0xF}) - 8;
    exception->ContextRecord->Rip = reinterpret_cast<DWORD64>(&resumeAfterFault);
#else
    exception->ContextRecord->Esp = (exception->ContextRecord->Esp & ~DWORD{0xF}) - 4;
    exception->ContextRecord->Eip = reinterpret_cast<DWORD>(&resumeAfterFault);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

template <typename Body>
bool faultedDuring(Body&& body)
{
    // Last in line: the trap sees its privileged instructions first.
    void* handler = AddVectoredExceptionHandler(0, onAccessViolation);
    bool faulted = true;
    if (__builtin_setjmp(recoveryPoint) == 0) {
        body();
        faulted = false;
    }
    RemoveVectoredExceptionHandler(handler);
    return faulted;
}
#else
sigjmp_buf recoveryPoint;

void onSegmentationFault(int)
{
    siglongjmp(recoveryPoint, 1);
}

template <typename Body>
bool faultedDuring(Body&& body)
{
    bool faulted = true;
    if (sigsetjmp(recoveryPoint, 1) == 0) {
        body();
        faulted = false;
    }
    return faulted;
}
#endif

struct FaultCase {
    std::string name;
    Transfer transfer;
    std::uint16_t address;
    std::uint16_t registerValue;
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

// The host's own handler for the faults it survives, installed before the
// trap, which hands it every fault that is not a port instruction it serves.
class WithTheHostsHandler : public ScriptedPortsTest {
protected:
    void SetUp() override
    {
#if defined(_WIN32)
        caughtFault = fault_;
#else
        struct sigaction action {};
        action.sa_handler = onSegmentationFault;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_NODEFER;
        ASSERT_EQ(sigaction(SIGSEGV, &action, &previous_), 0);
#endif
        ScriptedPortsTest::SetUp();
    }

    void TearDown() override
    {
        ScriptedPortsTest::TearDown();
#if defined(_WIN32)
        caughtFault = EXCEPTION_ACCESS_VIOLATION;
#else
        sigaction(SIGSEGV, &previous_, nullptr);
#endif
    }

#if defined(_WIN32)
    DWORD fault_ = EXCEPTION_ACCESS_VIOLATION; // what the handler takes
#else
    struct sigaction previous_ {};
#endif
};

class FaultInsideTransfer : public WithTheHostsHandler, public ::testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override
    {
        WithTheHostsHandler::SetUp();
        ASSERT_TRUE(pages.usable());
        ASSERT_EQ(VexaPortSet(base), base);
    }

    // Moves `count` elements from a buffer that holds only `room`.
    bool transferPastTheBuffer(const FaultCase& c, std::size_t room, std::int16_t count)
    {
        const auto address = static_cast<std::int16_t>(c.address);
        return faultedDuring([&] {
            switch (c.transfer) {
            case Transfer::read:
                VexaMemoryRead(address, pages.lastElements<std::int32_t>(room), count);
                break;
            case Transfer::write:
                VexaMemoryWrite(address, pages.lastElements<std::int32_t>(room), count);
                break;
            case Transfer::read16:
                VexaMemoryRead16(address, pages.lastElements<std::int16_t>(room), count);
                break;
            case Transfer::write16:
                VexaMemoryWrite16(address, pages.lastElements<std::int16_t>(room), count);
                break;
            }
        });
    }

    GuardedPages pages;
};

TEST_P(FaultInsideTransfer, NextTransferReloadsTheAddressRegister)
{
    const auto& c = GetParam();
    ASSERT_TRUE(transferPastTheBuffer(c, 3, 8)) << "the buffer's end did not fault";
    EXPECT_THAT(trace(), Contains(outWord(addressRegister, c.registerValue)));

    // Where the faulted call began, and where it would have ended: either
    // way the board's address is unknown, so the register is written again.
    for (const std::uint16_t next : {c.address, static_cast<std::uint16_t>(c.address + 8)}) {
        runTransfer(c.transfer, next, std::vector<std::int32_t>(1, 0), 1);
        const auto conversation = trace();
        ASSERT_FALSE(conversation.empty());
        EXPECT_EQ(conversation.front().port, addressRegister) << "no address load before the transfer at " << next;
        EXPECT_EQ(conversation.front().access, darozo::portio::Access::out);
    }
}

TEST_P(FaultInsideTransfer, ATransferThatFitsStillStreams)
{
    const auto& c = GetParam();
    ASSERT_FALSE(transferPastTheBuffer(c, 3, 3));
    trace();
    runTransfer(c.transfer, static_cast<std::uint16_t>(c.address + 3), std::vector<std::int32_t>(1, 0), 1);
    EXPECT_THAT(trace(), Not(Contains(outWord(addressRegister, static_cast<std::uint16_t>(c.registerValue + 3)))));
}

INSTANTIATE_TEST_SUITE_P(Table, FaultInsideTransfer,
                         ::testing::Values(FaultCase{"read_16bit", Transfer::read, 0x0010, 0x4010},
                                           FaultCase{"read_24bit", Transfer::read, 0x4010, 0x0010},
                                           FaultCase{"read16_16bit", Transfer::read16, 0x0020, 0x4020},
                                           FaultCase{"read16_24bit", Transfer::read16, 0x4020, 0x0020},
                                           FaultCase{"write_16bit", Transfer::write, 0x0030, 0x4030},
                                           FaultCase{"write_24bit", Transfer::write, 0x4030, 0x0030},
                                           FaultCase{"write16_16bit", Transfer::write16, 0x0040, 0x4040},
                                           FaultCase{"write16_24bit", Transfer::write16, 0x4040, 0x0040}),
                         [](const auto& testCase) { return testCase.param.name; });

// The fault on the reset write comes from the processor: with the trap
// taken away for that one call, the OUT to the reset register faults for
// want of I/O permission, and the host's own handler resumes it.
class FaultOnTheResetWrite : public WithTheHostsHandler {
protected:
#if defined(_WIN32)
    FaultOnTheResetWrite() { fault_ = EXCEPTION_PRIV_INSTRUCTION; }
#endif

    bool resetFaults()
    {
        trap.reset();
        const bool faulted = faultedDuring([] { VexaReset(); });
        trap.emplace(map);
        return faulted;
    }
};

TEST_F(FaultOnTheResetWrite, LeavesTheBoardReleased)
{
    ASSERT_EQ(VexaPortSet(base), base);
    ASSERT_TRUE(resetFaults()) << "the reset write did not fault";
    trace();

    // Nothing reaches the ports at the base the board had: no transfer, no
    // second reset.
    std::int32_t word = 0;
    VexaMemoryRead(0x0010, &word, 1);
    std::int32_t written = 7;
    VexaMemoryWrite(0x0010, &written, 1);
    VexaReset();
    EXPECT_THAT(trace(), ElementsAre());

    // Selected again, it works as ever.
    ASSERT_EQ(VexaPortSet(base), base);
    VexaReset();
    EXPECT_THAT(trace(), ElementsAre(outWord(base + 4, 0)));
}

} // namespace
