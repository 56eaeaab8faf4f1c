#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "exit_status.hpp"

namespace darozo::tool {

using common::Exit;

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

// How the tool ends on an exception: the exit status, and the line for
// standard error. A refusal keeps its own status; anything else is
// unexpected and says so.
struct Failure {
    Exit status;
    std::string message;
};

inline Failure failureOf(const std::exception_ptr& thrown)
{
    const std::string prefix = "darozo: ";
    try {
        std::rethrow_exception(thrown);
    } catch (const ToolError& error) {
        return {error.code(), prefix + error.what()};
    } catch (const std::exception& error) {
        return {Exit::unexpected, prefix + "unexpected error: " + error.what()};
    } catch (...) {
        return {Exit::unexpected, prefix + "unexpected error"};
    }
}

} // namespace darozo::tool
