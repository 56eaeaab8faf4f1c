# Configures tests/other_widths with one toolchain file and checks what
# cmake/OtherWidths.cmake made of it: kept or left out, said in one line, and
# the probe built by that toolchain (its library's ELF class).
#   -DSOURCE_DIR= -DWORK_DIR= -DGENERATOR= -DCASE=<name> -DEXPECT=kept|left_out [-DELF_CLASS=32|64]
#   cases that write their own toolchain file: missing-compiler, no-shared-library, host-compiler
#   (-DC_COMPILER= -DCXX_COMPILER=); any other names a toolchain file of cmake/: -DTOOLCHAIN=
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(toolchain "${WORK_DIR}/toolchain.cmake")
if(CASE STREQUAL "missing-compiler")
  file(WRITE "${toolchain}" "set(CMAKE_C_COMPILER \"${WORK_DIR}/no-such-gcc\")\n"
                            "set(CMAKE_CXX_COMPILER \"${WORK_DIR}/no-such-g++\")\n")
elseif(CASE STREQUAL "no-shared-library")
  # Compiles and links programs; its shared libraries do not link.
  file(WRITE "${toolchain}" "set(CMAKE_C_COMPILER \"${C_COMPILER}\")\nset(CMAKE_CXX_COMPILER \"${CXX_COMPILER}\")\n"
                            "set(CMAKE_SHARED_LINKER_FLAGS_INIT -Wl,--no-such-linker-option)\n")
elseif(CASE STREQUAL "host-compiler")
  file(WRITE "${toolchain}" "set(CMAKE_C_COMPILER \"${C_COMPILER}\")\nset(CMAKE_CXX_COMPILER \"${CXX_COMPILER}\")\n")
else()
  set(toolchain "${TOOLCHAIN}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/other_widths" -B "${WORK_DIR}/build"
                        -G "${GENERATOR}" "-DDAROZO32_SOURCE=${SOURCE_DIR}" "-DTOOLCHAIN=${toolchain}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the configure failed (${status}):\n${output}")
endif()
string(REGEX MATCHALL "[^\n]*other_width_check[^\n]*" lines "${output}")
list(LENGTH lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the configure spoke of the other width in ${count} lines, not one:\n${output}")
endif()
string(REPLACE "_" " " expected "${EXPECT}")
if(NOT output MATCHES "-- check: ${expected}\n")
  message(FATAL_ERROR "${CASE}: expected '${expected}':\n${output}")
endif()
if(EXPECT STREQUAL "left_out" AND NOT lines MATCHES "left out: .* builds no C\\+\\+ shared library")
  message(FATAL_ERROR "the line does not say why it is left out: ${lines}")
endif()
if(EXPECT STREQUAL "kept" AND NOT lines MATCHES "other_width_check: built with ")
  message(FATAL_ERROR "the line does not say it is built: ${lines}")
endif()
if(ELF_CLASS)
  file(GLOB_RECURSE libraries "${WORK_DIR}/build/other-widths/probe-other_width_check/*probe_library.so")
  if(NOT libraries)
    message(FATAL_ERROR "the probe built no library")
  endif()
  list(GET libraries 0 library)
  # The fifth byte of an ELF file: 1 for 32-bit objects, 2 for 64-bit ones.
  file(READ "${library}" class OFFSET 4 LIMIT 1 HEX)
  set(expected_class 01)
  if(ELF_CLASS EQUAL 64)
    set(expected_class 02)
  endif()
  if(NOT class STREQUAL expected_class)
    message(FATAL_ERROR "the probe's ${library} is of ELF class ${class}, not the ${ELF_CLASS}-bit one of ${toolchain}")
  endif()
endif()
