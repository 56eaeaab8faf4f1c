#pragma once

namespace darozo::virt {

// Keeps the module that holds the board's background writer loaded until the
// process ends: unloading it under a running thread would crash the host.
void pinThisModule() noexcept;

} // namespace darozo::virt
