# The steps the consumer's and the embedder's test scripts share. They read
# the script's -D settings GENERATOR, TOOLCHAIN_FILE, C_COMPILER, CXX_COMPILER
# (if any) and EMULATOR (words separated by |).

# Runs a command, and stops the test if it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${shown}")
  endif()
endfunction()

# The command that configures the user's project in `source` into `build`
# for the target: through the toolchain file of a cross build, else with the
# compilers; ARGN adds settings.
function(user_project_configure variable source build)
  set(command "${CMAKE_COMMAND}" -S "${source}" -B "${build}" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release ${ARGN})
  if(TOOLCHAIN_FILE)
    list(APPEND command "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
  else()
    list(APPEND command "-DCMAKE_C_COMPILER=${C_COMPILER}")
    if(CXX_COMPILER)
      list(APPEND command "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
    endif()
  endif()
  set(${variable} "${command}" PARENT_SCOPE)
endfunction()

# Runs the program `name` built in `build`, under the emulator if there is one.
function(run_user_program build name)
  string(REPLACE "|" ";" emulator "${EMULATOR}")
  file(GLOB program "${build}/${name}" "${build}/${name}.exe")
  run(${emulator} ${program})
endfunction()
