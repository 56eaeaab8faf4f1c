// Runs a sequence of host calls, decoded from the fuzzer's input, through the
// library's board algorithm over an in-memory bus and through the plain
// reference model, and stops at the first difference in the port
// conversation, the buffers or the state. Every buffer has exactly as many
// elements as the call's count, so AddressSanitizer stops any access past it.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "board/board_state.hpp"
#include "board/board_transfer.hpp"
#include "board_reference.hpp"
#include "port_map.hpp"

namespace {

using darozo::board::BoardState;
using darozo::board::Direction;
using darozo::portio::PortAccess;

struct MemoryBus {
    WordStream stream;
    std::vector<PortAccess> trace;

    std::uint16_t inWord(std::uint16_t port)
    {
        const std::uint16_t value = stream.next();
        trace.push_back(darozo::portio::inWord(port, value));
        return value;
    }
    void outWord(std::uint16_t port, std::uint16_t value) { trace.push_back(darozo::portio::outWord(port, value)); }
};

[[noreturn]] void difference(const char* what, int step)
{
    std::fprintf(stderr, "board fuzzer: %s differs from the reference at call %d\n", what, step);
    std::abort();
}

// Bases at and around the selection bounds, and anything else.
std::int16_t pickBase(FuzzedDataProvider& input)
{
    constexpr std::int16_t edges[] = {0x0000, 0x0100, 0x0101, 0x0300, 0x7FFE, 0x7FFF, -32768, -1, 0x00FF, 0x0102};
    if (input.ConsumeBool())
        return input.PickValueInArray(edges);
    return input.ConsumeIntegral<std::int16_t>();
}

std::int16_t pickCount(FuzzedDataProvider& input)
{
    // Long transfers are legitimate but slow; they come often enough.
    switch (input.ConsumeIntegralInRange(0, 31)) {
    case 0:
        return input.ConsumeIntegral<std::int16_t>();
    case 1:
        return input.ConsumeIntegralInRange<std::int16_t>(-32768, 0);
    case 2:
        return input.PickValueInArray<std::int16_t>({-32768, -1, 0, 1, 32767, 16384, 16385});
    default:
        return input.ConsumeIntegralInRange<std::int16_t>(1, 64);
    }
}

template <typename Element>
std::unique_ptr<Element[]> exactBuffer(std::int16_t count)
{
    // new Element[0] is a live allocation of no bytes: any access is reported.
    return std::make_unique<Element[]>(count > 0 ? static_cast<std::size_t>(count) : 0);
}

template <Direction direction, typename Element>
void runTransfer(FuzzedDataProvider& input, BoardState& state, MemoryBus& bus, BoardReference& reference, int step)
{
    constexpr bool narrow = sizeof(Element) == 2;
    constexpr bool reading = direction == Direction::boardToBuffer;
    const auto address = input.ConsumeIntegral<std::uint16_t>();
    const std::int16_t count = pickCount(input);
    const bool nullBuffer = input.ConsumeIntegralInRange(0, 15) == 0;
    const std::size_t length = count > 0 ? static_cast<std::size_t>(count) : 0;

    auto buffer = exactBuffer<Element>(count);
    std::vector<std::int32_t> expected(length);
    WordStream fill{input.ConsumeIntegral<std::uint32_t>() | 1u};
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint32_t bits = std::uint32_t{fill.next()} << 16 | fill.next();
        buffer[i] = static_cast<Element>(bits);
        expected[i] = static_cast<Element>(bits);
    }
    const std::vector<std::int32_t> before = expected;

    auto* libraryBuffer = nullBuffer ? nullptr : buffer.get();
    darozo::board::transfer<direction, Element>(state, bus, static_cast<std::int16_t>(address), libraryBuffer, count);
    if constexpr (reading)
        reference.read(address, nullBuffer ? nullptr : &expected, narrow, count);
    else
        reference.write(address, nullBuffer ? nullptr : &expected, narrow, count);

    if (!reading && expected != before)
        difference("the reference's write buffer", step);
    for (std::size_t i = 0; i < length; ++i) {
        if (std::int32_t{buffer[i]} != expected[i])
            difference("a buffer element", step);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::uint32_t seed = input.ConsumeIntegral<std::uint32_t>() | 1u;

    BoardState state;
    MemoryBus bus{WordStream{seed}, {}};
    WordStream referenceStream{seed};
    BoardReference reference(&WordStream::fromContext, &referenceStream);

    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
        switch (input.ConsumeIntegralInRange(0, 8)) {
        case 0: {
            const std::int16_t base = pickBase(input);
            if (darozo::board::selectBoard(state, base) != base)
                difference("the selection's result", step);
            reference.portSet(base);
            break;
        }
        case 1:
            darozo::board::resetBoard(state, bus);
            reference.reset();
            break;
        case 2:
        case 3: {
            // A host's own word access, mostly to one of the board's registers.
            const auto offset = input.ConsumeIntegralInRange<std::uint16_t>(0, 5);
            const auto port = input.ConsumeBool() ? static_cast<std::uint16_t>(state.basePort + offset)
                                                  : input.ConsumeIntegral<std::uint16_t>();
            if (input.ConsumeBool()) {
                const auto value = input.ConsumeIntegral<std::uint16_t>();
                bus.outWord(port, value);
                reference.hostWordOut(port, value);
            } else if (bus.inWord(port) != reference.hostWordIn(port)) {
                difference("a host's word input", step);
            }
            break;
        }
        case 4:
            runTransfer<Direction::boardToBuffer, std::int32_t>(input, state, bus, reference, step);
            break;
        case 5:
            runTransfer<Direction::bufferToBoard, std::int32_t>(input, state, bus, reference, step);
            break;
        case 6:
            runTransfer<Direction::boardToBuffer, std::int16_t>(input, state, bus, reference, step);
            break;
        default:
            runTransfer<Direction::bufferToBoard, std::int16_t>(input, state, bus, reference, step);
            break;
        }
        if (bus.trace != reference.trace)
            difference("the port conversation", step);
        bus.trace.clear();
        reference.trace.clear();
        if (state.selected() != reference.selected())
            difference("the selection", step);
        if (state.basePort != reference.basePort())
            difference("the base port", step);
        // Without a board the shadow is never read, but it may not drift either.
        if (state.addressShadow != reference.addressShadow())
            difference("the address register copy", step);
    }
    return 0;
}
