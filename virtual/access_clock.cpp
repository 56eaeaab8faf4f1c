#include "access_clock.hpp"

#if defined(DAROZO32_HAS_TIME_STAMP_COUNTER)
#include <cpuid.h>
#endif

namespace darozo::virt {

bool ProcessorTime::counterIsInvariant() noexcept
{
#if defined(DAROZO32_HAS_TIME_STAMP_COUNTER)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u)
        return false;
    if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    return (edx & (1u << 8)) != 0;
#else
    return false;
#endif
}

template class BasicAccessClock<ProcessorTime>;

} // namespace darozo::virt
