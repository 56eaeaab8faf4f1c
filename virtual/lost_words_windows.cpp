#include "lost_words.hpp"

namespace darozo::virt {

// No tool outlives a host here to hear of it.
void reportLostWords(const LostWords&) noexcept {}

OwnLossChannel::OwnLossChannel() = default;
OwnLossChannel::~OwnLossChannel() = default;

std::vector<std::string> OwnLossChannel::take(std::size_t, std::size_t&) const
{
    return {};
}

} // namespace darozo::virt
