# Installs the built project, then configures, builds and runs the consumer
# project against the installed tree.
#   package, pkg-config: the tree is installed into a fresh prefix and moved
#     elsewhere (the installed files must not care where they lie); the
#     consumer finds it through its CMake package or through pkg-config.
#   pkg-config-staged: the tree is installed for /usr and staged under DESTDIR,
#     as a distribution's package is made. Its .pc file names /usr, so that
#     pkg-config prints nothing of the system's folders; the consumer uses the
#     staged tree where it lies, by giving pkg-config its prefix (pkgconf's
#     --define-prefix guesses it from the .pc file's folder, and guesses wrong
#     below a multiarch lib/<triplet>), and the Python binding imports from it.
#   -DBUILD_DIR= -DCONSUMER_SOURCE_DIR= -DWORK_DIR= -DMODE=package|pkg-config|pkg-config-staged
#   -DGENERATOR= -DC_COMPILER= -DC_FLAGS= -DTOOLCHAIN_FILE= -DEMULATOR=a|b
#   -DFORBIDDEN=path|path (strings no installed text file may contain)
#   -DMODULE= (the library's name for -l) -DPYTHON= -DIMPORT_BINDING=<import_binding.py>
#   -DINTERFACE_VERSION= -DSONAME= (the Python binding's check, where the library has a soname)
#   -DLIBDIR= (the libdir, relative to the prefix)
#   other-width-package, other-width-pkg-config: as package and pkg-config, for
#     a host of the other width that the tree carries, built with its
#     toolchain: -DOTHER_TOOLCHAIN= -DOTHER_LIBDIR=
include("${CMAKE_CURRENT_LIST_DIR}/script_steps.cmake")

if(MODE MATCHES "^other-width-(.*)$")
  set(MODE "${CMAKE_MATCH_1}")
  set(TOOLCHAIN_FILE "${OTHER_TOOLCHAIN}")
  set(LIBDIR "${OTHER_LIBDIR}")
  # The tree's own width's flags (a sanitizer's) are not the other width's.
  set(C_FLAGS "")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
string(REPLACE "|" ";" forbidden "${FORBIDDEN}")
if(MODE STREQUAL "pkg-config-staged")
  set(destdir "${WORK_DIR}/destdir")
  set(ENV{DESTDIR} "${destdir}")
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr)
  unset(ENV{DESTDIR})
  set(prefix "${destdir}/usr")
  list(APPEND forbidden "${destdir}")
else()
  set(staged "${WORK_DIR}/staged")
  set(prefix "${WORK_DIR}/moved")
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${staged}")
  file(RENAME "${staged}" "${prefix}")
  list(APPEND forbidden "${staged}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false "${prefix}/*")
foreach(file IN LISTS installed)
  if(file MATCHES "\\.(cmake|pc|h|def|bas|pas|py|md)$")
    file(READ "${file}" text)
    foreach(path IN LISTS forbidden)
      string(FIND "${text}" "${path}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${file} names ${path}")
      endif()
    endforeach()
  endif()
endforeach()

if(MODE MATCHES "^pkg-config")
  # Only the installed package of the width built for is seen, and nothing
  # of the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  # A pkg-config user puts the DLL on the program's path.
  set(ENV{WINEPATH} "${prefix}/bin")
endif()
if(MODE STREQUAL "pkg-config-staged")
  find_program(PKG_CONFIG pkg-config REQUIRED)
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs darozo32 OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT flags STREQUAL "-l${MODULE}")
    message(FATAL_ERROR "pkg-config --cflags --libs darozo32 for the tree installed in /usr printed '${flags}', "
                        "expected '-l${MODULE}'")
  endif()
  if(SONAME)
    run("${PYTHON}" "${IMPORT_BINDING}" --python "${PYTHON}" --module-dir "${prefix}/lib/python3/dist-packages"
        --library "${prefix}/${LIBDIR}/${SONAME}" --interface-version "${INTERFACE_VERSION}")
  endif()
endif()

# Only flags that were given: an empty CMAKE_C_FLAGS would take the place of
# a toolchain file's (-m32).
set(flags)
if(C_FLAGS)
  set(flags "-DCMAKE_C_FLAGS=${C_FLAGS}")
endif()
user_project_configure(configure "${CONSUMER_SOURCE_DIR}" "${WORK_DIR}/build" "-DCMAKE_PREFIX_PATH=${prefix}" ${flags})
if(TOOLCHAIN_FILE)
  list(APPEND configure "-DCMAKE_FIND_ROOT_PATH=${prefix}")
endif()
if(MODE MATCHES "^pkg-config")
  list(APPEND configure -DCONSUMER_USE_PKG_CONFIG=ON)
endif()
if(MODE STREQUAL "pkg-config-staged")
  list(APPEND configure "-DPKG_CONFIG_ARGN=--define-variable=prefix=${prefix}")
endif()
run(${configure})
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
run_user_program("${WORK_DIR}/build" consumer)
