# Builds of this source tree for another target (another width of Linux, or
# Windows), made inside this build, for what this build's tool and tests need
# of that target.
#
#   darozo32_add_other_width(<target>
#       TOOLCHAIN <file>                   the toolchain file of that target
#       TARGETS <target>...                what is built there, and nothing else
#       [TEST_HOSTS]                       the tests' host programs are among TARGETS
#       [CMAKE_ARGS <-Dvar=value>...]      more settings for that build
#       [BUILD_TREE_COMPONENTS <c>...]     installed into this build tree, as if it
#                                          were a prefix, after each build
#       [INSTALL_COMPONENTS <c>...]        installed with this project's install
#       [INSTALL_AS <component>])          under this component of this project
#                                          (default: each under its own name)
#
# A target whose toolchain cannot build a C++ shared library and a program is
# left out, and the configure says so. Otherwise this makes <target>, which
# everything that uses that build's files depends on, and sets in the
# caller's scope:
#   <target>_BINARY_DIR   that build's tree, laid out as a build tree of that
#                         target is (bin/, lib/, the libdir's darozo32/...,
#                         virtual-host/, ...) The build runs each time this one does (it is
# quick when nothing changed), so that it follows the sources.
#
# That build has no tests, no benchmarks, no tool (DAROZO32_HOST_SUPPORT_ONLY:
# of tools/ only the grant preload) and no builds of its own for other
# widths; it has the same build type and warnings as this one.
option(DAROZO32_OTHER_WIDTHS "Build what this build's tool and tests need of other targets (i386 beside x86-64)"
       ${PROJECT_IS_TOP_LEVEL})

include(ExternalProject)
set(DAROZO32_OTHER_WIDTH_PROBE_DIR "${CMAKE_CURRENT_LIST_DIR}/other-width-probe")

function(darozo32_add_other_width name)
  cmake_parse_arguments(PARSE_ARGV 1 other "TEST_HOSTS" "TOOLCHAIN;INSTALL_AS"
                        "TARGETS;CMAKE_ARGS;BUILD_TREE_COMPONENTS;INSTALL_COMPONENTS")
  if(NOT other_TOOLCHAIN OR NOT other_TARGETS)
    message(FATAL_ERROR "darozo32_add_other_width(${name}): give TOOLCHAIN and TARGETS")
  endif()

  # Asked once, and kept: the answer changes only with the machine. A
  # try_compile would build the probe with this build's compilers, whatever
  # the toolchain file says: the probe is a build of its own. Without the
  # environment's flags, as the sub-build is made (debian/rules).
  set(usable "${name}_USABLE")
  set(probe_log "${CMAKE_BINARY_DIR}/other-widths/probe-${name}.log")
  if(NOT DEFINED CACHE{${usable}})
    set(probe_dir "${CMAKE_BINARY_DIR}/other-widths/probe-${name}")
    file(REMOVE_RECURSE "${probe_dir}")
    set(probe_environment "${CMAKE_COMMAND}" -E env --unset=CFLAGS --unset=CXXFLAGS --unset=CPPFLAGS --unset=LDFLAGS)
    execute_process(
        COMMAND ${probe_environment} "${CMAKE_COMMAND}" -S "${DAROZO32_OTHER_WIDTH_PROBE_DIR}" -B "${probe_dir}"
                -G "${CMAKE_GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}"
                "-DCMAKE_TOOLCHAIN_FILE=${other_TOOLCHAIN}"
        RESULT_VARIABLE configured OUTPUT_VARIABLE probe_output ERROR_VARIABLE probe_output)
    set(works OFF)
    if(configured EQUAL 0)
      execute_process(COMMAND ${probe_environment} "${CMAKE_COMMAND}" --build "${probe_dir}"
          RESULT_VARIABLE built OUTPUT_VARIABLE build_output ERROR_VARIABLE build_output)
      string(APPEND probe_output "${build_output}")
      if(built EQUAL 0)
        set(works ON)
      endif()
    endif()
    set(${usable} ${works} CACHE INTERNAL "")
    file(WRITE "${probe_log}" "${probe_output}")
  endif()
  if(NOT ${usable})
    # Set beforehand (debian/rules), it was never asked.
    if(EXISTS "${probe_log}")
      message(STATUS "${name}: left out: ${other_TOOLCHAIN} builds no C++ shared library and program here "
                     "(${probe_log} says why)")
    else()
      message(STATUS "${name}: left out: ${usable} is ${${usable}}")
    endif()
    return()
  endif()
  message(STATUS "${name}: built with ${other_TOOLCHAIN}")

  set(binary_dir "${CMAKE_BINARY_DIR}/other-widths/${name}")
  set(build_arguments --build "${binary_dir}" --config "$<CONFIG>" --target ${other_TARGETS})
  set(install_commands "")
  foreach(component IN LISTS other_BUILD_TREE_COMPONENTS)
    list(APPEND install_commands COMMAND "${CMAKE_COMMAND}" --install "${binary_dir}" --config "$<CONFIG>"
                                         --prefix "${CMAKE_BINARY_DIR}" --component ${component})
  endforeach()
  if(NOT install_commands)
    set(install_commands COMMAND "${CMAKE_COMMAND}" -E true)
  endif()
  set(hosts OFF)
  if(other_TEST_HOSTS)
    set(hosts ON)
  endif()

  ExternalProject_Add(${name}
      SOURCE_DIR "${PROJECT_SOURCE_DIR}"
      BINARY_DIR "${binary_dir}"
      PREFIX "${CMAKE_BINARY_DIR}/other-widths/${name}-steps"
      CMAKE_ARGS
          "-DCMAKE_TOOLCHAIN_FILE=${other_TOOLCHAIN}"
          "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
          "-DCMAKE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX}"
          "-DDAROZO32_WARNINGS_AS_ERRORS=${DAROZO32_WARNINGS_AS_ERRORS}"
          -DDAROZO32_BUILD_TESTS=OFF
          -DDAROZO32_BUILD_BENCHMARKS=OFF
          "-DDAROZO32_BUILD_TEST_HOSTS=${hosts}"
          -DDAROZO32_OTHER_WIDTHS=OFF
          # Not the tool, nor the libraries it alone needs, which that
          # width may lack here.
          -DDAROZO32_HOST_SUPPORT_ONLY=ON
          # It makes no packages of its own, and so installs no package's
          # copyright file.
          -DDAROZO32_DPKG_DEB=OFF
          ${other_CMAKE_ARGS}
      BUILD_COMMAND "${CMAKE_COMMAND}" ${build_arguments}
      INSTALL_COMMAND ${install_commands}
      BUILD_ALWAYS ON
      # The sub-build's ninja prints its own progress; its failures show in full.
      LOG_CONFIGURE ON
      LOG_OUTPUT_ON_FAILURE ON)

  foreach(component IN LISTS other_INSTALL_COMPONENTS)
    set(outer_component ${component})
    if(other_INSTALL_AS)
      set(outer_component ${other_INSTALL_AS})
    endif()
    # Into wherever this project is installed (--prefix, DESTDIR), stripped
    # when it is.
    install(CODE "
      set(strip \"\")
      if(CMAKE_INSTALL_DO_STRIP)
        set(strip --strip)
      endif()
      execute_process(COMMAND [[${CMAKE_COMMAND}]] --install [[${binary_dir}]] --config \"\${CMAKE_INSTALL_CONFIG_NAME}\"
                              --prefix \"\${CMAKE_INSTALL_PREFIX}\" --component ${component} \${strip}
                      COMMAND_ERROR_IS_FATAL ANY)
    " COMPONENT ${outer_component})
  endforeach()

  set(${name}_BINARY_DIR "${binary_dir}" PARENT_SCOPE)
endfunction()
