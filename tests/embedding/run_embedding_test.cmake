# Configures the embedding project with every optional dependency of
# darozo32 made unfindable, builds it, runs its program, and checks that the
# embedded project left no install rules and no CPack configuration behind.
#   -DSOURCE_DIR= -DWORK_DIR= -DMETHOD=add_subdirectory|FetchContent -DGENERATOR=
#   -DC_COMPILER= -DCXX_COMPILER= -DTOOLCHAIN_FILE= -DEMULATOR=a|b
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${shown}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/build")
set(configure "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/embedding" -B "${build}" -G "${GENERATOR}"
    -DCMAKE_BUILD_TYPE=Release "-DDAROZO32_SOURCE=${SOURCE_DIR}" "-DEMBED_METHOD=${METHOD}"
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON)
if(TOOLCHAIN_FILE)
  list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
else()
  list(APPEND configure "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()
run(${configure})
run("${CMAKE_COMMAND}" --build "${build}")

string(REPLACE "|" ";" emulator "${EMULATOR}")
file(GLOB program "${build}/embedder" "${build}/embedder.exe")
run(${emulator} ${program})

file(GLOB_RECURSE cpack_files "${build}/CPack*Config.cmake")
if(cpack_files)
  message(FATAL_ERROR "the embedded project configured CPack: ${cpack_files}")
endif()
set(prefix "${WORK_DIR}/installed")
run("${CMAKE_COMMAND}" --install "${build}" --prefix "${prefix}")
file(GLOB_RECURSE installed "${prefix}/*")
if(installed)
  message(FATAL_ERROR "the embedded project installed files of its own: ${installed}")
endif()
