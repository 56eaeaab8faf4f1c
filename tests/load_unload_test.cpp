// Loads and frees the shipped library many times in one process, using a
// board through the fault trap each time: every load must start with no board
// selected, and neither the process's memory nor (on Windows) its handles may
// grow with the number of loads.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "darozo32.h"
#include "fault_trap.hpp"
#include "port_map.hpp"
#include "scripted_ports.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <dlfcn.h>
#include <fstream>
#endif

using darozo::portio::inWord;
using darozo::portio::outWord;
using darozo::portio::PortAccess;

namespace {

constexpr int loads = 10000;
constexpr int warmUpLoads = 200;

struct ProcessFigures {
    long residentKiB = 0;
    long virtualKiB = 0;
    long handles = 0;
    // Wine's GetProcessHandleCount always answers 0; the value of a new handle
    // tells as well, since both systems hand out the lowest free slot.
    long newHandleValue = 0;
};

#if defined(_WIN32)
using Module = HMODULE;

Module openLibrary() { return LoadLibraryA(DAROZO32_LIBRARY_PATH); }
void* findSymbol(Module module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}
bool closeLibrary(Module module) { return FreeLibrary(module) != 0; }
bool stillLoaded() { return GetModuleHandleA(DAROZO32_LIBRARY_PATH) != nullptr; }

ProcessFigures measure()
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    const HANDLE probe = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const auto probeValue = static_cast<long>(reinterpret_cast<std::uintptr_t>(probe));
    CloseHandle(probe);
    return {static_cast<long>(counters.WorkingSetSize / 1024), static_cast<long>(counters.PagefileUsage / 1024),
            static_cast<long>(handles), probeValue};
}
#else
using Module = void*;

Module openLibrary() { return dlopen(DAROZO32_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }
void* findSymbol(Module module, const char* name) { return dlsym(module, name); }
bool closeLibrary(Module module) { return dlclose(module) == 0; }
bool stillLoaded()
{
    void* module = dlopen(DAROZO32_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (module != nullptr)
        dlclose(module);
    return module != nullptr;
}

ProcessFigures measure()
{
    ProcessFigures figures;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:")
            status >> figures.residentKiB;
        else if (key == "VmSize:")
            status >> figures.virtualKiB;
        status.ignore(1 << 12, '\n');
    }
    return figures;
}
#endif

template <typename Function>
Function symbol(Module module, const char* name)
{
    return reinterpret_cast<Function>(findSymbol(module, name));
}

std::ostream& operator<<(std::ostream& out, const ProcessFigures& figures)
{
    out << figures.residentKiB << " KiB resident, " << figures.virtualKiB << " KiB "
#if defined(_WIN32)
        << "committed, " << figures.handles << " handles, new handle 0x" << std::hex << figures.newHandleValue
        << std::dec;
#else
        << "virtual";
#endif
    return out;
}

} // namespace

TEST(LoadAndUnload, EveryLoadStartsAfreshAndNothingGrows)
{
    ASSERT_FALSE(stillLoaded()) << "the test must not link the library it loads";
    darozo::portio::PortMap map;
    darozo::testbench::ScriptedPorts ports;
    map.attach(ports, 0, 0x10000);
    darozo::portio::FaultTrap trap(map);

    ProcessFigures start{};
    ProcessFigures warm{};
    for (int load = 0; load < loads; ++load) {
        if (load == 0)
            start = measure();
        if (load == warmUpLoads)
            warm = measure();

        const Module module = openLibrary();
        ASSERT_NE(module, nullptr) << "load " << load;
        const auto version = symbol<int16_t(DAROZO32_CALL*)()>(module, "VexaIoVersion");
        const auto portSet = symbol<int16_t(DAROZO32_CALL*)(int16_t)>(module, "VexaPortSet");
        const auto reset = symbol<void(DAROZO32_CALL*)()>(module, "VexaReset");
        const auto write = symbol<void(DAROZO32_CALL*)(int16_t, const int32_t*, int16_t)>(module, "VexaMemoryWrite");
        const auto read16 = symbol<void(DAROZO32_CALL*)(int16_t, int16_t*, int16_t)>(module, "VexaMemoryRead16");
        ASSERT_TRUE(version && portSet && reset && write && read16) << "load " << load;
        ASSERT_EQ(version(), 3);

        // The last load left a board selected; this one must not know of it.
        std::int16_t narrow[2] = {-5, -5};
        read16(0x0010, narrow, 2);
        reset();
        ASSERT_TRUE(map.takeTrace().empty()) << "load " << load << " began with a board selected";
        ASSERT_EQ(narrow[0], -5);

        const auto delivered = static_cast<std::uint16_t>(load * 7);
        ports.queue(0x300, delivered);
        const std::int32_t element = 0x123456;
        portSet(0x300);
        write(0x4010, &element, 1);
        read16(0x0011, narrow, 1);
        const std::vector<PortAccess> expected{outWord(0x302, 0x0010), outWord(0x300, 0x1234), outWord(0x300, 0x0056),
                                               outWord(0x302, 0x4011), inWord(0x300, delivered)};
        ASSERT_EQ(map.takeTrace(), expected) << "load " << load;
        ASSERT_EQ(narrow[0], static_cast<std::int16_t>(delivered));

        ASSERT_TRUE(closeLibrary(module)) << "load " << load;
        ASSERT_FALSE(stillLoaded()) << "load " << load << " was not unloaded";
    }
    const ProcessFigures end = measure();

    std::cout << "load/unload: " << loads << " loads\n  start:               " << start
              << "\n  after " << warmUpLoads << " loads:    " << warm << "\n  after " << loads << " loads:  " << end
              << '\n';
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes keep shadow memory and records for every
    // mapping of the library they have seen, and grow by tens of megabytes
    // here; the plain builds measure the library.
    std::cout << "  (not compared: the figures are the sanitizer's own)\n";
    return;
#endif
    // A leak of even 64 bytes per load would add 600 KiB over the loads after
    // the warm-up; the allocator and the loader may settle by a few pages.
    constexpr long boundKiB = 256;
    EXPECT_LE(end.residentKiB - warm.residentKiB, boundKiB);
    EXPECT_LE(end.virtualKiB - warm.virtualKiB, boundKiB);
    EXPECT_LE(end.handles - warm.handles, 2);
    EXPECT_EQ(end.newHandleValue, warm.newHandleValue);
}
