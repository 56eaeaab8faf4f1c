# Configures the embedding project with every optional dependency of
# darozo32 made unfindable, builds it, runs its program, and checks that the
# embedded project left no install rules and no CPack configuration behind.
#   -DSOURCE_DIR= -DWORK_DIR= -DMETHOD=add_subdirectory|FetchContent -DGENERATOR=
#   -DC_COMPILER= -DCXX_COMPILER= -DTOOLCHAIN_FILE= -DEMULATOR=a|b
include("${SOURCE_DIR}/tests/consumer/script_steps.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/build")
user_project_configure(configure "${SOURCE_DIR}/tests/embedding" "${build}"
    "-DDAROZO32_SOURCE=${SOURCE_DIR}" "-DEMBED_METHOD=${METHOD}"
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON)
run(${configure})
run("${CMAKE_COMMAND}" --build "${build}")
run_user_program("${build}" embedder)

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
