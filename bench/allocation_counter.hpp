#pragma once

#include <cstdint>

namespace darozo::bench {

// Every heap allocation the process has made so far, by anyone: the
// benchmark programs replace malloc and its relatives with counting
// forwarders to the C library's own.
std::uint64_t allocationCount() noexcept;

} // namespace darozo::bench
