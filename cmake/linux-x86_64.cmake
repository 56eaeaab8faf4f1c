# 64-bit x86 Linux with the build machine's GCC, for a build made inside an
# i386 one: what its tool needs to serve 64-bit hosts (cmake/OtherWidths.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CROSSCOMPILING FALSE)
set(CMAKE_C_FLAGS_INIT -m64)
set(CMAKE_CXX_FLAGS_INIT -m64)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m64)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m64)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m64)
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
