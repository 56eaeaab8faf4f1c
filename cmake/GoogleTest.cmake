# GoogleTest and GoogleMock for the tests: an installed copy found with
# find_package, or, when DAROZO32_GOOGLETEST_SOURCE_DIR names its sources, one
# built here for this target. The second is for targets that have no prebuilt
# copy: Debian's libgtest-dev and libgmock-dev hold the build machine's
# architecture only, so the i386 and MinGW presets build /usr/src/googletest
# (package googletest) with their own compilers.
set(DAROZO32_GOOGLETEST_SOURCE_DIR "" CACHE PATH
    "Build GoogleTest from these sources instead of finding an installed one (Debian: /usr/src/googletest)")

if(DAROZO32_GOOGLETEST_SOURCE_DIR)
  if(NOT EXISTS "${DAROZO32_GOOGLETEST_SOURCE_DIR}/googlemock/CMakeLists.txt")
    message(FATAL_ERROR "DAROZO32_GOOGLETEST_SOURCE_DIR is ${DAROZO32_GOOGLETEST_SOURCE_DIR}, which holds no "
                        "GoogleTest and GoogleMock sources (Debian: install googletest for /usr/src/googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory("${DAROZO32_GOOGLETEST_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  message(STATUS "GoogleTest: built from ${DAROZO32_GOOGLETEST_SOURCE_DIR}")
else()
  find_package(GTest)
  if(NOT TARGET GTest::gmock OR NOT TARGET GTest::gtest_main)
    message(FATAL_ERROR "GoogleTest with GoogleMock was not found for this target. Install it (Debian: libgtest-dev "
                        "libgmock-dev), or build it from its sources with -DDAROZO32_GOOGLETEST_SOURCE_DIR=/usr/src/googletest "
                        "(Debian: googletest), or leave the tests out with -DDAROZO32_BUILD_TESTS=OFF.")
  endif()
endif()
