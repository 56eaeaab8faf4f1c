# The prefix line that cmake/InstallPkgConfig.cmake writes into the installed
# .pc file, for each way of installing.
#   -DINSTALL_SCRIPT=<cmake/InstallPkgConfig.cmake> -DTEMPLATE=<the build's package/darozo32.pc.in> -DWORK_DIR=
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE "${WORK_DIR}")
set(stage "${WORK_DIR}/stage")
set(configured "${WORK_DIR}/configured")
# DESTDIR | the prefix installed to | the build's configured prefix | the .pc file's first line
set(cases
    "${stage}|/usr|/usr/local|prefix=/usr"
    "${stage}|/usr/|/usr/local|prefix=/usr"
    "${stage}|/opt/darozo 32|/usr/local|prefix=/opt/darozo\\ 32"
    "|${configured}|${configured}|prefix=${configured}"
    "|${WORK_DIR}/elsewhere|${configured}|prefix=\${pcfiledir}/../..")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 destdir)
  list(GET fields 1 CMAKE_INSTALL_PREFIX)
  list(GET fields 2 DAROZO32_CONFIGURED_PREFIX)
  list(GET fields 3 expected)
  set(ENV{DESTDIR} "${destdir}")
  set(DAROZO32_PC_TEMPLATE "${TEMPLATE}")
  set(DAROZO32_PC_DESTINATION lib/pkgconfig)
  set(DAROZO32_PC_TO_PREFIX ../..)
  set(DAROZO32_PC_WORK "${WORK_DIR}/written")
  include("${INSTALL_SCRIPT}")
  file(STRINGS "${destdir}${CMAKE_INSTALL_PREFIX}/lib/pkgconfig/darozo32.pc" lines)
  list(GET lines 0 first)
  set(shown "DESTDIR='${destdir}' prefix '${CMAKE_INSTALL_PREFIX}', configured for '${DAROZO32_CONFIGURED_PREFIX}'")
  if(first STREQUAL expected)
    message(STATUS "${shown}: ${first}")
  else()
    message(STATUS "FAILED: ${shown}: ${first}, expected ${expected}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} of the .pc file's prefixes are wrong")
endif()
