#include "launcher/privileges.hpp"

#include "base/tool_error.hpp"

namespace darozo::tool {

// Windows lends a program no privileges that are not its caller's: nothing
// here to give up, and no caller to distrust.

namespace {

const Caller trusted;

} // namespace

const Caller& becomeCaller(bool)
{
    return trusted;
}

const Caller& currentCaller()
{
    return trusted;
}

void changeIdentity(std::uint32_t, std::uint32_t, Groups, bool) {}

void giveUpRightToPorts() {}

void emptyCapabilityBoundingSet() {}

void clearCapabilities() {}

void closeDescriptorsOnExec() {}

void setUserEnvironment(const std::string&, const std::string&, const std::string&) {}

std::optional<std::string> readAdministratorFile(const std::string& path, std::size_t)
{
    throw noAccess(path + ": no board policy is read on Windows");
}

namespace detail {

void raiseRightToPorts() {}

void lowerRightToPorts() noexcept {}

} // namespace detail

} // namespace darozo::tool
