#pragma once

#include <string>
#include <vector>

// Other programs run from a test: the host programs under test and the tool.
class ChildProcess {
public:
    // Starts command[0] with the rest as its arguments and this process's
    // environment; throws if it cannot be started.
    explicit ChildProcess(const std::vector<std::string>& command);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Its exit status, once it has ended.
    int wait();

private:
    long long handle_;
    bool waited_ = false;
    int status_ = -1;
};

inline int runToEnd(const std::vector<std::string>& command)
{
    return ChildProcess(command).wait();
}

// Sets a variable of this process's environment, which children inherit.
void setEnvironment(const std::string& name, const std::string& value);
