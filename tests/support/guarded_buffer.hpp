#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "darozo32.h"
#include "transfers.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define DAROZO32_TEST_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define DAROZO32_TEST_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define DAROZO32_TEST_POISON(address, size) ((void)(address), (void)(size))
#define DAROZO32_TEST_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

// A buffer of exactly `count` elements between two guard zones that must stay
// as they were; under AddressSanitizer the guards are poisoned, so reading
// them is reported as well.
template <typename Element>
class GuardedBuffer {
public:
    static constexpr std::int32_t guardValue = 0x6A6A6A6A;
    static constexpr std::size_t guardElements = 16;

    GuardedBuffer(std::size_t count, Element fill)
        : storage_(count + 2 * guardElements, static_cast<Element>(guardValue)), count_(count)
    {
        for (std::size_t i = 0; i < count; ++i)
            storage_[guardElements + i] = fill;
        DAROZO32_TEST_POISON(storage_.data(), guardElements * sizeof(Element));
        DAROZO32_TEST_POISON(storage_.data() + guardElements + count, guardElements * sizeof(Element));
    }
    ~GuardedBuffer() { DAROZO32_TEST_UNPOISON(storage_.data(), storage_.size() * sizeof(Element)); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    Element* data() { return storage_.data() + guardElements; }
    std::vector<Element> elements() const
    {
        return {storage_.begin() + guardElements, storage_.begin() + static_cast<std::ptrdiff_t>(guardElements + count_)};
    }
    bool guardsIntact()
    {
        DAROZO32_TEST_UNPOISON(storage_.data(), storage_.size() * sizeof(Element));
        bool intact = true;
        for (std::size_t i = 0; i < guardElements; ++i) {
            intact = intact && storage_[i] == static_cast<Element>(guardValue) &&
                     storage_[guardElements + count_ + i] == static_cast<Element>(guardValue);
        }
        return intact;
    }

private:
    std::vector<Element> storage_;
    std::size_t count_;
};

// One transfer on a guarded buffer of `length` elements all holding `fill`;
// returns the elements afterwards, widened as runTransfer does.
inline std::vector<std::int32_t> guardedTransfer(Transfer transfer, std::uint16_t address, std::int32_t fill,
                                                 std::size_t length, std::int16_t count, bool& guardsIntact)
{
    const auto board = static_cast<std::int16_t>(address);
    if (transfer == Transfer::read || transfer == Transfer::write) {
        GuardedBuffer<std::int32_t> buffer(length, fill);
        if (transfer == Transfer::read)
            VexaMemoryRead(board, buffer.data(), count);
        else
            VexaMemoryWrite(board, buffer.data(), count);
        guardsIntact = buffer.guardsIntact();
        const auto elements = buffer.elements();
        return {elements.begin(), elements.end()};
    }
    GuardedBuffer<std::int16_t> buffer(length, static_cast<std::int16_t>(fill));
    if (transfer == Transfer::read16)
        VexaMemoryRead16(board, buffer.data(), count);
    else
        VexaMemoryWrite16(board, buffer.data(), count);
    guardsIntact = buffer.guardsIntact();
    const auto elements = buffer.elements();
    return {elements.begin(), elements.end()};
}
