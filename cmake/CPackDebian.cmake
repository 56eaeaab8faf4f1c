# Read by cpack before each generator runs.
if(CPACK_GENERATOR STREQUAL "DEB")
  # Otherwise the project's summary would head every package's description,
  # in place of the package's own first line.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
