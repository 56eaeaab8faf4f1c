#pragma once

// Visual Basic and Delphi hosts push a 16-bit argument as a 32-bit stack slot
// whose upper half is whatever was there. Calling an export through a pointer
// typed with 32-bit arguments reproduces that.
template <typename Wide, typename Narrow>
Wide widened(Narrow function)
{
    return reinterpret_cast<Wide>(reinterpret_cast<void (*)()>(function));
}
