# Installation, the CMake package, pkg-config and CPack (the .tar.gz and the
# Windows zips; the Debian packages are built from debian/ with debhelper,
# which splits this install tree by path). Included last from the top
# CMakeLists.txt so that every target (the tool too, where it exists) is
# known here.
#
# Every install rule names one of these components; the archives hold them
# all in one tree:
#   runtime        the shared library
#   development    header, link library, CMake package, pkg-config file, bindings
#                  (on Windows the Python module too)
#   python         the Python module, where the platform's interpreter looks
#                  for modules (not on Windows)
#   tool           darozo and its manual page
#   host_support   per width, what `darozo run` puts under a host: the virtual
#                  board (the tool uses it too), its preload, the port-grant
#                  preload
#   documentation  README, its docs/ pages and LICENSE in the tree (each Debian package carries
#                  its own copyright file and changelog instead, debian/libdarozo32-dev.docs
#                  takes README and docs/ from here)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DAROZO32_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/darozo32")
set(DAROZO32_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(WIN32)
  # The Windows zip is unpacked and browsed by hand: keep its top level flat.
  set(DAROZO32_INSTALL_BINDINGSDIR "bindings")
  set(DAROZO32_INSTALL_DOCDIR ".")
else()
  set(DAROZO32_INSTALL_BINDINGSDIR "${CMAKE_INSTALL_DATADIR}/darozo32/bindings")
  # Debian's layout, which its python3 searches under /usr whatever its
  # version. The module finds the library in the tree's lib from there
  # (bindings/darozo32.py).
  set(DAROZO32_INSTALL_PYTHONDIR "lib/python3/dist-packages")
  set(DAROZO32_INSTALL_DOCDIR "${CMAKE_INSTALL_DOCDIR}")
endif()

install(TARGETS darozo32 EXPORT darozo32Targets
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development)
install(FILES "${PROJECT_SOURCE_DIR}/include/darozo32.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
        COMPONENT development)
install(FILES "${DAROZO32_MODULE_DEF}" DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development)
if(WIN32)
  # ARCHIVE above is lib<module>.dll.a; the same import library under the
  # name Microsoft's linker looks for is written beside it after the link.
  install(FILES "$<TARGET_LINKER_FILE_DIR:darozo32>/${DAROZO32_MODULE_NAME}.lib" DESTINATION "${CMAKE_INSTALL_LIBDIR}"
          COMPONENT development)
endif()

if(TARGET darozo)
  if(NOT WIN32)
    file(RELATIVE_PATH tool_to_libdir "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(darozo PROPERTIES INSTALL_RPATH "$ORIGIN/${tool_to_libdir}")
  endif()
  install(TARGETS darozo RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tool)

  set(man_page "${PROJECT_SOURCE_DIR}/docs/darozo.1")
  find_program(DAROZO32_GZIP gzip)
  if(WIN32)
    install(FILES "${man_page}" DESTINATION "${DAROZO32_INSTALL_DOCDIR}" COMPONENT tool)
  elseif(DAROZO32_GZIP)
    # Compressed as Debian wants it: best compression, no name or time stamp.
    set(packed_page "${PROJECT_BINARY_DIR}/package/darozo.1")
    add_custom_command(OUTPUT "${packed_page}.gz"
        COMMAND "${CMAKE_COMMAND}" -E copy "${man_page}" "${packed_page}"
        COMMAND "${DAROZO32_GZIP}" -9nf "${packed_page}"
        DEPENDS "${man_page}"
        COMMENT "Compressing the manual page"
        VERBATIM)
    add_custom_target(darozo32_man_page ALL DEPENDS "${packed_page}.gz")
    install(FILES "${packed_page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tool)
  else()
    install(FILES "${man_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tool)
  endif()
endif()

# What `darozo run` puts under a host, per width (component host_support):
# the virtual board in a folder of its own, so that nothing finds it in place
# of the real library by accident, its preload beside it, and the port-grant
# preload in a folder of its own. On Linux the virtual board goes by its
# soname alone: the link name belongs to the real library's development files.
if(TARGET darozo32_virtual)
  install(TARGETS darozo32_virtual
      RUNTIME DESTINATION "${DAROZO32_INSTALL_VIRTUALDIR}" COMPONENT host_support
      LIBRARY DESTINATION "${DAROZO32_INSTALL_VIRTUALDIR}" COMPONENT host_support NAMELINK_SKIP
      # Hosts link the real import library; this one would only shadow it.
      ARCHIVE DESTINATION "${DAROZO32_INSTALL_VIRTUALDIR}" COMPONENT virtual_import_library EXCLUDE_FROM_ALL)
endif()
if(TARGET darozo32_traced)
  install(TARGETS darozo32_traced
      RUNTIME DESTINATION "${DAROZO32_INSTALL_TRACEDDIR}" COMPONENT host_support
      LIBRARY DESTINATION "${DAROZO32_INSTALL_TRACEDDIR}" COMPONENT host_support NAMELINK_SKIP
      ARCHIVE DESTINATION "${DAROZO32_INSTALL_TRACEDDIR}" COMPONENT traced_import_library EXCLUDE_FROM_ALL)
endif()
if(TARGET darozo32_port_grant_preload)
  install(TARGETS darozo32_port_grant_preload LIBRARY DESTINATION "${DAROZO32_GRANT_PRELOAD_INSTALL_DIR}"
          COMPONENT host_support)
endif()
if(TARGET darozo32_virtual_preload)
  install(TARGETS darozo32_virtual_preload LIBRARY DESTINATION "${DAROZO32_INSTALL_VIRTUALDIR}"
          COMPONENT host_support)
endif()

install(EXPORT darozo32Targets NAMESPACE darozo32:: DESTINATION "${DAROZO32_INSTALL_CMAKEDIR}"
        COMPONENT development)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/darozo32Config.cmake.in"
    "${PROJECT_BINARY_DIR}/package/darozo32Config.cmake"
    INSTALL_DESTINATION "${DAROZO32_INSTALL_CMAKEDIR}")
# A 32-bit build satisfies only 32-bit consumers: the version file compares
# pointer sizes as well as versions.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/darozo32ConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/package/darozo32Config.cmake"
              "${PROJECT_BINARY_DIR}/package/darozo32ConfigVersion.cmake"
        DESTINATION "${DAROZO32_INSTALL_CMAKEDIR}" COMPONENT development)

# The .pc file's prefix depends on where the tree is installed to: it is
# filled in at install time (InstallPkgConfig.cmake says how).
file(RELATIVE_PATH pc_to_prefix "/prefix/${DAROZO32_INSTALL_PKGCONFIGDIR}" "/prefix")
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
set(DAROZO32_PC_PREFIX "@DAROZO32_PC_PREFIX@")
configure_file("${CMAKE_CURRENT_LIST_DIR}/darozo32.pc.in" "${PROJECT_BINARY_DIR}/package/darozo32.pc.in" @ONLY)
install(CODE "
  set(DAROZO32_PC_TEMPLATE [[${PROJECT_BINARY_DIR}/package/darozo32.pc.in]])
  set(DAROZO32_PC_DESTINATION [[${DAROZO32_INSTALL_PKGCONFIGDIR}]])
  set(DAROZO32_PC_TO_PREFIX [[${pc_to_prefix}]])
  set(DAROZO32_CONFIGURED_PREFIX [[${CMAKE_INSTALL_PREFIX}]])
  set(DAROZO32_PC_WORK [[${PROJECT_BINARY_DIR}/package/pkgconfig]])
  include([[${CMAKE_CURRENT_LIST_DIR}/InstallPkgConfig.cmake]])
" COMPONENT development)

set(bindings darozo32.bas darozo32.pas)
if(WIN32)
  list(APPEND bindings darozo32.py)
else()
  install(FILES "${PROJECT_SOURCE_DIR}/bindings/darozo32.py" DESTINATION "${DAROZO32_INSTALL_PYTHONDIR}"
          COMPONENT python)
endif()
list(TRANSFORM bindings PREPEND "${PROJECT_SOURCE_DIR}/bindings/")
install(FILES ${bindings} DESTINATION "${DAROZO32_INSTALL_BINDINGSDIR}" COMPONENT development)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
        DESTINATION "${DAROZO32_INSTALL_DOCDIR}" COMPONENT documentation)
# The pages the README links to, in the same place relative to it, with
# what they show.
set(DAROZO32_DOC_PAGES reference.md real-board.md virtual-board.md testing.md trace-format.md trace.gtkw
    trace-waveform.png)
list(TRANSFORM DAROZO32_DOC_PAGES PREPEND "${PROJECT_SOURCE_DIR}/docs/" OUTPUT_VARIABLE doc_pages)
install(FILES ${doc_pages} DESTINATION "${DAROZO32_INSTALL_DOCDIR}/docs" COMPONENT documentation)

set(CPACK_PACKAGE_NAME darozo32)
set(CPACK_PACKAGE_VENDOR "the darozo32 developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(DAROZO32_PACKAGE_PLATFORM win32)
  else()
    set(DAROZO32_PACKAGE_PLATFORM win64)
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(DAROZO32_PACKAGE_PLATFORM linux-i386)
  else()
    set(DAROZO32_PACKAGE_PLATFORM linux-x86_64)
  endif()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGE_FILE_NAME "darozo32-${PROJECT_VERSION}-${DAROZO32_PACKAGE_PLATFORM}")
include(CPack)
