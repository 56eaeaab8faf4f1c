# Compiles the Pascal unit twice: as the Windows declarations (stdcall,
# darozo32.dll; compiled, not linked, since no Windows target is installed
# for Free Pascal here) and for this platform, linked into a program that is
# then run against the built library.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/windows" "${WORK_DIR}/native")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}")
  endif()
endfunction()

run("${FPC}" -Sew -dMSWINDOWS "-FU${WORK_DIR}/windows" "${UNIT_DIR}/darozo32.pas")
run("${FPC}" -Sew "-FU${WORK_DIR}/native" "-FE${WORK_DIR}/native" "-Fu${UNIT_DIR}" "-Fl${LIBRARY_DIR}"
    "${PROGRAM}")
get_filename_component(program_name "${PROGRAM}" NAME_WE)
set(ENV{LD_LIBRARY_PATH} "${LIBRARY_DIR}")
run("${WORK_DIR}/native/${program_name}")
