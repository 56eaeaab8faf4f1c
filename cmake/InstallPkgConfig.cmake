# Writes and installs the pkg-config file at install time, for the prefix the
# tree goes to (included by the install rule in Packaging.cmake).
#   DAROZO32_PC_TEMPLATE     the .pc file with @DAROZO32_PC_PREFIX@ left to fill
#   DAROZO32_PC_DESTINATION  its folder, relative to the prefix
#   DAROZO32_PC_TO_PREFIX    the way up from that folder to the prefix
#   DAROZO32_CONFIGURED_PREFIX  the build's CMAKE_INSTALL_PREFIX
#   DAROZO32_PC_WORK         a folder of the build tree for the written file
#
# A tree installed for good (staged with DESTDIR, as distributions and the
# Debian packages are, or installed to the prefix the build was configured
# for) names its prefix: pkg-config then leaves the system's folders out of
# what it prints, which it recognises only by their plain names. Any other
# tree (installed with --prefix elsewhere, or packed in an archive) finds its
# prefix from where the .pc file lies, so that it can be moved.
if(NOT "$ENV{DESTDIR}" STREQUAL "" OR CMAKE_INSTALL_PREFIX STREQUAL DAROZO32_CONFIGURED_PREFIX)
  string(REGEX REPLACE "(.)/+$" "\\1" DAROZO32_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  # pkg-config splits its output at blanks that are not escaped.
  string(REPLACE " " "\\ " DAROZO32_PC_PREFIX "${DAROZO32_PC_PREFIX}")
else()
  set(DAROZO32_PC_PREFIX "\${pcfiledir}/${DAROZO32_PC_TO_PREFIX}")
endif()
# One folder per destination: the tests install into several at once.
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(written "${DAROZO32_PC_WORK}/${destination}/darozo32.pc")
configure_file("${DAROZO32_PC_TEMPLATE}" "${written}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${DAROZO32_PC_DESTINATION}" TYPE FILE FILES "${written}")
