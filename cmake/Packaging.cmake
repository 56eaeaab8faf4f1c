# Installation, the CMake package, pkg-config and CPack. Included last from the
# top CMakeLists.txt so that every target (the tool too, where it exists) is
# known here.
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
  set(DAROZO32_INSTALL_DOCDIR "${CMAKE_INSTALL_DOCDIR}")
endif()

install(TARGETS darozo32 EXPORT darozo32Targets
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/darozo32.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${DAROZO32_MODULE_DEF}" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
if(WIN32)
  # ARCHIVE above is lib<module>.dll.a; the same import library under the
  # name Microsoft's linker looks for is written beside it after the link.
  install(FILES "$<TARGET_LINKER_FILE_DIR:darozo32>/${DAROZO32_MODULE_NAME}.lib" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
endif()

if(TARGET darozo)
  if(NOT WIN32)
    file(RELATIVE_PATH tool_to_libdir "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(darozo PROPERTIES INSTALL_RPATH "$ORIGIN/${tool_to_libdir}")
  endif()
  install(TARGETS darozo RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

install(EXPORT darozo32Targets NAMESPACE darozo32:: DESTINATION "${DAROZO32_INSTALL_CMAKEDIR}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/darozo32Config.cmake.in"
    "${PROJECT_BINARY_DIR}/package/darozo32Config.cmake"
    INSTALL_DESTINATION "${DAROZO32_INSTALL_CMAKEDIR}")
# A 32-bit build satisfies only 32-bit consumers: the version file compares
# pointer sizes as well as versions.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/darozo32ConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/package/darozo32Config.cmake"
              "${PROJECT_BINARY_DIR}/package/darozo32ConfigVersion.cmake"
        DESTINATION "${DAROZO32_INSTALL_CMAKEDIR}")

# The .pc file finds its prefix from where it lies, so the tree can move.
file(RELATIVE_PATH DAROZO32_PC_TO_PREFIX "/prefix/${DAROZO32_INSTALL_PKGCONFIGDIR}" "/prefix")
string(REGEX REPLACE "/$" "" DAROZO32_PC_TO_PREFIX "${DAROZO32_PC_TO_PREFIX}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/darozo32.pc.in" "${PROJECT_BINARY_DIR}/package/darozo32.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/package/darozo32.pc" DESTINATION "${DAROZO32_INSTALL_PKGCONFIGDIR}")

install(FILES
    "${PROJECT_SOURCE_DIR}/bindings/darozo32.bas"
    "${PROJECT_SOURCE_DIR}/bindings/darozo32.pas"
    "${PROJECT_SOURCE_DIR}/bindings/darozo32.py"
    DESTINATION "${DAROZO32_INSTALL_BINDINGSDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${DAROZO32_INSTALL_DOCDIR}")

set(CPACK_PACKAGE_NAME darozo32)
set(CPACK_PACKAGE_VENDOR darozo32)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "darozo32 maintainers <darozo32@localhost>")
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
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  else()
    set(DAROZO32_PACKAGE_PLATFORM linux-x86_64)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
  set(CPACK_GENERATOR TGZ)
  find_program(DAROZO32_DPKG_DEB dpkg-deb)
  if(DAROZO32_DPKG_DEB)
    list(APPEND CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
  endif()
endif()
set(CPACK_PACKAGE_FILE_NAME "darozo32-${PROJECT_VERSION}-${DAROZO32_PACKAGE_PLATFORM}")
include(CPack)
