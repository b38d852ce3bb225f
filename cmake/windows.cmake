# The Windows build, cross-compiled with mingw-w64 (cmake/toolchain-mingw-w64.cmake) and
# tested under Wine (scripts/test-windows). Included by the top CMakeLists.txt in place of
# its own dependency and folder lists.
#
# Debian ships no mingw builds of libcurl, OpenSSL, libsodium or SQLite, so only the
# libraries that need none of them are built here: core and platform, with their tests.
# payload (libcurl, OpenSSL, libsodium), steam (SQLite, payload) and everything above them
# stay out until those libraries are built for Windows.

find_package(Threads REQUIRED)

# fmt and nlohmann/json come from Debian's headers. The build machine's include folder
# cannot be put on the cross compiler's search path (its C library headers would win), so
# a folder holding links to just these two stands in for it.
set(cvh_win_include ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${cvh_win_include})
foreach(dir fmt nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps --windows")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${cvh_win_include}/${dir} SYMBOLIC)
endforeach()
add_library(cvh_win_fmt INTERFACE)
target_include_directories(cvh_win_fmt SYSTEM INTERFACE ${cvh_win_include})
target_compile_definitions(cvh_win_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS cvh_win_fmt)
add_library(cvh_win_json INTERFACE)
target_include_directories(cvh_win_json SYSTEM INTERFACE ${cvh_win_include})
add_library(nlohmann_json::nlohmann_json ALIAS cvh_win_json)

add_subdirectory(src/core)
add_subdirectory(src/platform)
# Of content and live, only the press page checks and the picture codec build until
# payload does.
add_subdirectory(src/content)
add_subdirectory(src/live)

# The core's file helpers are written against POSIX file calls; on Windows they are given
# Windows-correct ones (wide paths, binary mode, FlushFileBuffers, replacing renames).
target_sources(cvh_core PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/windows/posix_compat.cpp)
target_compile_options(cvh_core PUBLIC
  "SHELL:-include ${PROJECT_SOURCE_DIR}/src/platform/windows/posix_compat.hpp")

if(CVH_BUILD_TESTS)
  # GoogleTest from Debian's sources, built with this toolchain.
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "/usr/src/googletest is missing: run scripts/install-deps --windows")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  enable_testing()
  include(GoogleTest)
  # Listing a binary's tests starts it under Wine; do it when the tests run, not at every
  # link.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

  add_subdirectory(tests/support/context)
  add_subdirectory(tests/unit/core)
  add_subdirectory(tests/unit/content)
  add_subdirectory(tests/unit/live)
  add_subdirectory(tests/windows)
endif()
