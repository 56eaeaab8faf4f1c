// Preloaded, after the virtual-board library, into a host program that
// `darozo run --virtual` starts. The host's port I/O must reach the virtual
// board and nothing else:
// - any port right the process inherited is given up before the host runs;
// - the host's own ioperm and iopl calls succeed and grant nothing, so a host
//   that asks for the board's ports first runs unchanged, as any user;
// - a host that executes IN and OUT itself (<sys/io.h> inb, outb) faults,
//   and the fault trap serves the access from the virtual board through the
//   virtual library's own port functions.
#include <darozo32.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <exception>
#include <optional>

#include "environment_variables.hpp"
#include "exit_status.hpp"
#include "fault_trap.hpp"
#include "port_map.hpp"
#include "port_rights.hpp"

namespace darozo::virt {
namespace {

[[noreturn]] void refuse(const char* why, const char* more = "")
{
    std::fprintf(stderr, "darozo32 virtual board: %s%s; the host program does not run\n", why, more);
    std::_Exit(static_cast<int>(common::Exit::hostNotStarted));
}

// Every port, answered by the virtual library.
class VirtualLibraryPorts : public portio::PortDevice {
public:
    explicit VirtualLibraryPorts(void* library)
    {
        inByte_ = function<decltype(&VexaInpb)>(library, "VexaInpb");
        inWord_ = function<decltype(&VexaInpw)>(library, "VexaInpw");
        outByte_ = function<decltype(&VexaOutpb)>(library, "VexaOutpb");
        outWord_ = function<decltype(&VexaOutpw)>(library, "VexaOutpw");
    }

    std::uint16_t read(std::uint16_t port, portio::Width width) override
    {
        return width == portio::Width::byte ? static_cast<std::uint8_t>(inByte_(port))
                                    : static_cast<std::uint16_t>(inWord_(port));
    }

    void write(std::uint16_t port, portio::Width width, std::uint16_t value) override
    {
        if (width == portio::Width::byte)
            outByte_(port, value & 0xFF);
        else
            outWord_(port, static_cast<std::int16_t>(value));
    }

private:
    template <typename Function>
    static Function function(void* library, const char* name)
    {
        void* address = ::dlsym(library, name);
        if (address == nullptr)
            refuse("the virtual board library lacks its port functions");
        return reinterpret_cast<Function>(address);
    }

    decltype(&VexaInpb) inByte_;
    decltype(&VexaInpw) inWord_;
    decltype(&VexaOutpb) outByte_;
    decltype(&VexaOutpw) outWord_;
};

class HostOnTheVirtualBoard {
public:
    HostOnTheVirtualBoard()
    {
        if (!common::giveUpPortRights())
            refuse("cannot give up the port rights the process inherited");

        const char* path = std::getenv(common::environment::handoff::virtualLibrary);
        void* library = path == nullptr ? nullptr : ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr && path != nullptr)
            library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            refuse(common::environment::handoff::virtualLibrary, " names no virtual board library");
        try {
            ports_.emplace(library);
            map_.setTracing(false);
            map_.attach(*ports_, 0, 0x10000);
            trap_.emplace(map_);
        } catch (const std::exception& error) {
            refuse(error.what());
        }
    }

    HostOnTheVirtualBoard(const HostOnTheVirtualBoard&) = delete;
    HostOnTheVirtualBoard& operator=(const HostOnTheVirtualBoard&) = delete;

private:
    std::optional<VirtualLibraryPorts> ports_;
    portio::PortMap map_;
    std::optional<portio::FaultTrap> trap_;
};

// Never destroyed: the host may do port I/O while the process ends.
HostOnTheVirtualBoard* const hostBoard = new HostOnTheVirtualBoard;

} // namespace
} // namespace darozo::virt

// The host asks for port rights as it would on a real board; it gets none,
// and needs none.
extern "C" __attribute__((visibility("default"))) int ioperm(unsigned long, unsigned long, int)
{
    return 0;
}

extern "C" __attribute__((visibility("default"))) int iopl(int)
{
    return 0;
}
