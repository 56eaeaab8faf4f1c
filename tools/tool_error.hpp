#pragma once

#include <stdexcept>
#include <string>

namespace darozo::tool {

// The tool's exit codes.
enum class Exit : int {
    success = 0,
    verifyMismatch = 1,
    badInput = 2,
    noAccess = 3,
};

// A refusal that ends the command before it touches anything it should not:
// the message names the argument, line or port at fault.
class ToolError : public std::runtime_error {
public:
    ToolError(Exit code, const std::string& message) : std::runtime_error(message), code_(code) {}
    Exit code() const { return code_; }

private:
    Exit code_;
};

inline ToolError badInput(const std::string& message)
{
    return {Exit::badInput, message};
}
inline ToolError noAccess(const std::string& message)
{
    return {Exit::noAccess, message};
}

} // namespace darozo::tool
