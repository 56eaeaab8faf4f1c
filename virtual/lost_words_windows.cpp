#include "lost_words.hpp"

namespace darozo::virt {

// No tool outlives a host here to hear of it.
void reportLostWords(const LostWords&) noexcept {}
void reportLostTrace(const LostTrace&) noexcept {}

} // namespace darozo::virt
