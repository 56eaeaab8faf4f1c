#include "module_pin.hpp"

namespace darozo::virt {

// The shared object is linked with -z nodelete; nothing to do at run time.
void pinThisModule() noexcept {}

} // namespace darozo::virt
