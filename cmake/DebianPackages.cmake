# The .deb packages, split as Debian splits a library: the runtime named
# after the soname, its -dev package, the Python module and the tool.
# Included from Packaging.cmake where dpkg-deb, dpkg-shlibdeps and file exist.
#
# lintian reports no error on them. The two warnings that remain, and why:
# - initial-upload-closes-no-bugs: the changelog's one entry closes no
#   "intent to package" bug. These packages are built from the project's own
#   tree, not uploaded to the Debian archive, so there is no such bug.
# - pkg-config-unavailable-for-cross-compilation (libdarozo32-dev): the .pc
#   file lies in lib/pkgconfig, not in a multiarch lib/<triplet>/pkgconfig.
#   The packages are made from the same install tree as the .tar.gz, which
#   has no multiarch folders (the tool finds the virtual board at
#   lib/darozo32/virtual from its own place); pkg-config finds the file on
#   the machine the package is installed on.
get_target_property(library_name darozo32 OUTPUT_NAME)
get_target_property(soversion darozo32 SOVERSION)
set(library "${CMAKE_SHARED_LIBRARY_PREFIX}${library_name}")
# Debian's name for a library's package: its name and soname version, with a
# hyphen between them where the name ends in a digit.
set(runtime_package "${library}-${soversion}")
set(development_package "${library}-dev")
set(python_package python3-darozo32)
set(tool_package darozo)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A packaging revision makes these non-native packages, with a
# changelog.Debian of their own.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE darozo32)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps must find the library that the tool links, in the build tree;
# it has no dependency information for it there (the tool's dependency on the
# runtime package comes from the component's), and says so.
get_target_property(library_dir darozo32 LIBRARY_OUTPUT_DIRECTORY)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${library_dir}")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${runtime_package}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"x86 port I/O and add-in board access (runtime library)
darozo32 is a small library with a plain C interface for host programs that
drive an I/O-mapped add-in board from a PC. It reads and writes x86 I/O ports
by byte and by 16-bit word, moves blocks of 16-bit and 24-bit words between
the host's buffers and the board's memory through the board's data, address
and reset registers, and reads the high-resolution performance counter as
32-bit slices.

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "${development_package}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"x86 port I/O and add-in board access (development files)
darozo32 is a small library with a plain C interface for host programs that
drive an I/O-mapped add-in board from a PC: x86 port I/O, block transfers of
16-bit and 24-bit words to and from the board's memory, and the performance
counter.

This package holds what a host program is built with: the C header, the link
library, a CMake package, a pkg-config file, the export definition and the
declarations for Visual Basic and Pascal hosts.")

list(APPEND CPACK_COMPONENTS_ALL python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME "${python_package}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The module is the same on every architecture, and loads the library by its
# soname, from any version of that soname's package.
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${runtime_package} (>= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"x86 port I/O and add-in board access (Python module)
darozo32 is a small library with a plain C interface for host programs that
drive an I/O-mapped add-in board from a PC: x86 port I/O, block transfers of
16-bit and 24-bit words to and from the board's memory, and the performance
counter.

This package holds the module darozo32, which loads the library with ctypes
and declares every function's argument and result types; it needs no NumPy.")

if(TARGET darozo32_virtual)
  set(host_support_package "${DAROZO32_HOST_SUPPORT_PACKAGE}")
  list(APPEND CPACK_COMPONENTS_ALL host_support)
  set(CPACK_DEBIAN_HOST_SUPPORT_PACKAGE_NAME "${host_support_package}")
  set(CPACK_DEBIAN_HOST_SUPPORT_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_HOST_SUPPORT_DESCRIPTION
"what darozo run puts under a host program of this architecture
The virtual board library, its preload, and the preload that answers a host's
own ioperm calls on a real board, for host programs of this architecture.")
endif()
if(TARGET darozo OR TARGET darozo32_virtual)
  list(APPEND CPACK_COMPONENTS_ALL tool)
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME "${tool_package}")
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
  if(TARGET darozo32_virtual)
    list(APPEND CPACK_COMPONENT_TOOL_DEPENDS host_support)
  endif()
  set(CPACK_COMPONENT_TOOL_DESCRIPTION
"command-line tool for x86 ports and a darozo32 add-in board
darozo does from a shell what a host program does through the darozo32
library: it peeks and pokes I/O ports, loads words into the add-in board's
memory and verifies them, dumps that memory, resets the board and reads the
performance counter.

It also carries the virtual board: a flavour of the library that answers the
board's ports from a model whose memory persists in a file, and never
executes a port instruction. With --virtual the tool works on it, and
'darozo run --virtual' runs an unchanged host program against it, with no
board and no I/O rights.")
endif()

# Each package's copyright file (machine-readable, the licence text taken
# from LICENSE) and changelog, in its own doc folder. They are installed only
# when a package's component is asked for by name, so the archives keep the
# one LICENSE and README.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" license_lines)
list(FILTER license_lines INCLUDE REGEX "^Copyright \\(c\\) ")
string(REGEX REPLACE "^Copyright \\(c\\) " "" DAROZO32_DEB_COPYRIGHT "${license_lines}")
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license_text)
string(REGEX REPLACE "^.*\nCopyright \\(c\\) [^\n]*\n\n" "" license_text "${license_text}")
string(STRIP "${license_text}" license_text)
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " DAROZO32_DEB_LICENSE_TEXT " ${license_text}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")

set(DAROZO32_DEB_VERSION "${deb_version}")
set(DAROZO32_DEB_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(debian_dir "${PROJECT_BINARY_DIR}/package/debian")
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian-copyright.in" "${debian_dir}/copyright" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/debian-changelog.in" "${debian_dir}/changelog.Debian" @ONLY)
find_program(DAROZO32_GZIP gzip REQUIRED)
execute_process(COMMAND "${DAROZO32_GZIP}" -9nf "${debian_dir}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  install(FILES "${debian_dir}/copyright" "${debian_dir}/changelog.Debian.gz"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${${component}_package}"
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${development_package}"
        COMPONENT development EXCLUDE_FROM_ALL)
install(FILES ${doc_pages} DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${development_package}/docs"
        COMPONENT development EXCLUDE_FROM_ALL)

# The runtime package's shlibs file, written here: CPack would write one for
# every package, and the tool's private copy of the soname (the virtual
# library) must not claim it. The package has the library loader's cache
# rebuilt by a trigger; CPack also writes maintainer scripts that call
# ldconfig themselves, which a script run after the packages are made takes
# out again.
file(WRITE "${debian_dir}/shlibs" "${library} ${soversion} ${runtime_package} (>= ${PROJECT_VERSION})\n")
file(WRITE "${debian_dir}/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${debian_dir}/shlibs" "${debian_dir}/triggers")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/DebianLdconfigTrigger.cmake")

set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/CPackDebian.cmake")
