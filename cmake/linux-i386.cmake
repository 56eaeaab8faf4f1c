# 32-bit x86 Linux with the build machine's multilib GCC (Debian: g++-multilib).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
# An x86-64 kernel runs the i386 programs directly: the tests run as they are.
set(CMAKE_CROSSCOMPILING FALSE)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# Packages are looked for under lib/i386-linux-gnu only, so that the
# build machine's x86-64 libraries are never taken for this target's.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
