# Without this step the runtime package calls ldconfig from its postinst and
# postrm as well as through its ldconfig trigger, which Debian's own packages
# never do and lintian reports.
# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS).
# CPack gives a package that holds a shared library maintainer scripts that
# only call ldconfig; Debian runs ldconfig from the package's trigger instead,
# so each such script is taken out and the package built again.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  set(rebuild FALSE)
  foreach(script IN ITEMS postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(STRINGS "${path}" commands REGEX "^[ \t]*[^# \t]")
    list(FILTER commands EXCLUDE REGEX "^[ \t]*(set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi)[ \t]*$")
    if(NOT commands)
      if(NOT EXISTS "${tree}/DEBIAN/triggers")
        message(FATAL_ERROR "${package}: its ${script} calls ldconfig, and it has no trigger to do so instead")
      endif()
      file(REMOVE "${path}")
      set(rebuild TRUE)
    endif()
  endforeach()
  if(rebuild)
    execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
