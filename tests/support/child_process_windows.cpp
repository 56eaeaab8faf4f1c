#include "child_process.hpp"

#include <cstdint>
#include <cstdlib>
#include <process.h>
#include <stdexcept>

namespace {

// _spawnv joins the arguments into one command line; quote what has spaces.
std::string quoted(const std::string& argument)
{
    return argument.find(' ') == std::string::npos ? argument : '"' + argument + '"';
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& command)
{
    std::vector<std::string> words;
    for (const auto& argument : command)
        words.push_back(quoted(argument));
    std::vector<const char*> arguments;
    for (const auto& word : words)
        arguments.push_back(word.c_str());
    arguments.push_back(nullptr);
    const std::intptr_t process = _spawnv(_P_NOWAIT, command.front().c_str(), arguments.data());
    if (process == -1)
        throw std::runtime_error("cannot start " + command.front());
    handle_ = process;
}

ChildProcess::~ChildProcess()
{
    wait();
}

int ChildProcess::wait()
{
    if (!waited_) {
        int status = -1;
        _cwait(&status, static_cast<std::intptr_t>(handle_), 0);
        status_ = status;
        waited_ = true;
    }
    return status_;
}

void setEnvironment(const std::string& name, const std::string& value)
{
    _putenv_s(name.c_str(), value.c_str());
}
