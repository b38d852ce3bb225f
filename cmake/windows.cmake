# The Windows build, cross-compiled with mingw-w64 (cmake/toolchain-mingw-w64.cmake) and
# tested under Wine (scripts/test-windows). Included by the top CMakeLists.txt in place of
# its own dependency and folder lists.
#
# Where the libraries come from:
# - fmt, nlohmann/json, libsodium's and SQLite's headers: Debian's, used as headers only;
# - libsodium and SQLite themselves: the win-x64 DLLs of the NuGet packages pinned in
#   cmake/windows-deps.csproj, restored into this build folder at configure time, linked
#   through import libraries made here with gendef and dlltool, and copied beside every
#   executable that uses them;
# - the WebView2 SDK's header and loader DLL: the NuGet package Microsoft.Web.WebView2, pinned
#   there too;
# - everything else the Windows side needs (WinHTTP, CNG, crypt32, the shell and the
#   registry) is part of Windows and comes with mingw-w64's headers and import libraries.
# Each library folder chooses its Windows sources itself (if(WIN32) in its CMakeLists.txt).

find_package(Threads REQUIRED)
# The GUI program's icon, version resource and manifest: cvh_windows_gui_resources().
include(${PROJECT_SOURCE_DIR}/cmake/windows_resources.cmake)

# The build machine's include folder cannot be put on the cross compiler's search path (its
# C library headers would win), so a folder holding links to just the headers used here
# stands in for it.
set(cvh_win_include ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${cvh_win_include})
function(cvh_win_headers package)
  foreach(name ${ARGN})
    if(NOT EXISTS /usr/include/${name})
      message(FATAL_ERROR "/usr/include/${name} (${package}) is missing: run scripts/install-deps --windows")
    endif()
    file(CREATE_LINK /usr/include/${name} ${cvh_win_include}/${name} SYMBOLIC)
  endforeach()
endfunction()
cvh_win_headers(libfmt-dev fmt)
cvh_win_headers(nlohmann-json3-dev nlohmann)
cvh_win_headers(libsodium-dev sodium sodium.h)
cvh_win_headers(libsqlite3-dev sqlite3.h)
cvh_win_headers(libasio-dev asio asio.hpp)

add_library(cvh_win_fmt INTERFACE)
target_include_directories(cvh_win_fmt SYSTEM INTERFACE ${cvh_win_include})
target_compile_definitions(cvh_win_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS cvh_win_fmt)
add_library(cvh_win_json INTERFACE)
target_include_directories(cvh_win_json SYSTEM INTERFACE ${cvh_win_include})
add_library(nlohmann_json::nlohmann_json ALIAS cvh_win_json)

# --- The NuGet packages ----------------------------------------------------------------
# Restored with the .NET SDK's own client into build-win/nuget/packages; NuGet's download
# cache stays its default. A restore runs only when the project file changed.
set(cvh_nuget ${CMAKE_BINARY_DIR}/nuget)
configure_file(${PROJECT_SOURCE_DIR}/cmake/windows-deps.csproj ${cvh_nuget}/windows-deps.csproj COPYONLY)
file(READ ${PROJECT_SOURCE_DIR}/cmake/windows-deps.csproj cvh_csproj)
function(cvh_nuget_version package out)
  if(NOT cvh_csproj MATCHES "Include=\"${package}\" Version=\"\\[([^]\"]+)\\]\"")
    message(FATAL_ERROR "cmake/windows-deps.csproj pins no exact version of ${package}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
cvh_nuget_version(libsodium cvh_sodium_version)
cvh_nuget_version(SQLitePCLRaw.lib.e_sqlite3 cvh_sqlite_version)
cvh_nuget_version(Microsoft.Web.WebView2 cvh_webview2_version)
set(cvh_sodium_dll ${cvh_nuget}/packages/libsodium/${cvh_sodium_version}/runtimes/win-x64/native/libsodium.dll)
set(cvh_sqlite_dll
  ${cvh_nuget}/packages/sqlitepclraw.lib.e_sqlite3/${cvh_sqlite_version}/runtimes/win-x64/native/e_sqlite3.dll)
set(cvh_webview2 ${cvh_nuget}/packages/microsoft.web.webview2/${cvh_webview2_version})
set(cvh_webview2_loader ${cvh_webview2}/runtimes/win-x64/native/WebView2Loader.dll)

string(SHA256 cvh_csproj_hash "${cvh_csproj}")
set(cvh_nuget_stamp ${cvh_nuget}/restored.sha256)
set(cvh_restored_hash "")
if(EXISTS ${cvh_nuget_stamp})
  file(READ ${cvh_nuget_stamp} cvh_restored_hash)
endif()
set(cvh_nuget_files ${cvh_sodium_dll} ${cvh_sqlite_dll} ${cvh_webview2_loader} ${cvh_webview2}/build/native/include/WebView2.h)
set(cvh_nuget_missing FALSE)
foreach(f ${cvh_nuget_files})
  if(NOT EXISTS ${f})
    set(cvh_nuget_missing TRUE)
  endif()
endforeach()
if(NOT cvh_restored_hash STREQUAL cvh_csproj_hash OR cvh_nuget_missing)
  find_program(CVH_DOTNET dotnet)
  if(NOT CVH_DOTNET)
    message(FATAL_ERROR "dotnet (the .NET SDK) is missing: the Windows build restores its DLLs from NuGet with it")
  endif()
  message(STATUS "Restoring the Windows DLLs from NuGet (libsodium ${cvh_sodium_version}, e_sqlite3 ${cvh_sqlite_version}, WebView2 ${cvh_webview2_version})")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DOTNET_NOLOGO=1 DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
            ${CVH_DOTNET} restore windows-deps.csproj --packages packages --verbosity quiet
    WORKING_DIRECTORY ${cvh_nuget}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  foreach(f ${cvh_nuget_files})
    if(NOT rc EQUAL 0 OR NOT EXISTS ${f})
      message(FATAL_ERROR "dotnet restore of cmake/windows-deps.csproj failed (${rc}, ${f}):\n${out}")
    endif()
  endforeach()
  file(WRITE ${cvh_nuget_stamp} ${cvh_csproj_hash})
endif()

# Import libraries for the DLLs, from their export tables.
find_program(CVH_GENDEF gendef)
find_program(CVH_DLLTOOL x86_64-w64-mingw32-dlltool)
if(NOT CVH_GENDEF OR NOT CVH_DLLTOOL)
  message(FATAL_ERROR "gendef or x86_64-w64-mingw32-dlltool is missing: run scripts/install-deps --windows")
endif()
function(cvh_win_dll target dll)
  get_filename_component(name ${dll} NAME_WE)
  set(def ${cvh_nuget}/lib/${name}.def)
  set(implib ${cvh_nuget}/lib/lib${name}.dll.a)
  if(NOT EXISTS ${implib} OR ${dll} IS_NEWER_THAN ${implib})
    file(MAKE_DIRECTORY ${cvh_nuget}/lib)
    execute_process(COMMAND ${CVH_GENDEF} - ${dll} OUTPUT_FILE ${def} RESULT_VARIABLE rc1 ERROR_QUIET)
    execute_process(COMMAND ${CVH_DLLTOOL} -d ${def} -D ${name}.dll -l ${implib} RESULT_VARIABLE rc2)
    if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
      message(FATAL_ERROR "cannot make an import library for ${dll}")
    endif()
  endif()
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${dll}
    IMPORTED_IMPLIB ${implib}
    INTERFACE_INCLUDE_DIRECTORIES ${cvh_win_include})
endfunction()
cvh_win_dll(Sodium::Sodium ${cvh_sodium_dll})
cvh_win_dll(SQLite::SQLite3 ${cvh_sqlite_dll})

# The web view's SDK: its header, which also defines the interface IDs (so its IID library
# is not linked), and the loader DLL, which the launcher loads at run time from its own
# folder (the SDK's static loader library is built for another compiler).
# The header asks for "EventToken.h", which mingw-w64 spells eventtoken.h: a link of that name
# in a folder of the build tree answers it.
find_path(CVH_MINGW_EVENTTOKEN_DIR eventtoken.h)
if(NOT CVH_MINGW_EVENTTOKEN_DIR)
  message(FATAL_ERROR "mingw-w64's eventtoken.h is missing: run scripts/install-deps --windows")
endif()
set(cvh_webview2_fix ${CMAKE_BINARY_DIR}/webview2-include)
file(MAKE_DIRECTORY ${cvh_webview2_fix})
file(CREATE_LINK ${CVH_MINGW_EVENTTOKEN_DIR}/eventtoken.h ${cvh_webview2_fix}/EventToken.h SYMBOLIC)
add_library(WebView2::Headers INTERFACE IMPORTED GLOBAL)
set_target_properties(WebView2::Headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${cvh_webview2}/build/native/include;${cvh_webview2_fix}")

# Every executable goes into bin/, and the DLLs are copied there, so Wine and Windows find
# them beside the program that starts.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
file(COPY ${cvh_sodium_dll} ${cvh_sqlite_dll} ${cvh_webview2_loader} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# The public root certificates that the HTTPS client trusts on Windows, Debian's
# ca-certificates bundle of the build machine, built into the program (src/payload).
set(CVH_ROOT_CERTS /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
  "PEM bundle of the root certificates built into the Windows program")
if(NOT EXISTS ${CVH_ROOT_CERTS})
  message(FATAL_ERROR "${CVH_ROOT_CERTS} is missing: run scripts/install-deps --windows")
endif()

# --- The libraries, in the order of their dependency arrows -----------------------------
add_subdirectory(src/core)
# The core's file helpers are written against POSIX file calls; on Windows they are given
# Windows-correct ones (wide paths, binary mode, FlushFileBuffers, replacing renames).
target_sources(cvh_core PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/windows/posix_compat.cpp)
target_compile_options(cvh_core PUBLIC
  "SHELL:-include ${PROJECT_SOURCE_DIR}/src/platform/windows/posix_compat.hpp")
add_subdirectory(src/platform)
add_subdirectory(src/payload)
add_subdirectory(src/steam)
# Of content and live, only the press page checks and the picture codec build for now.
add_subdirectory(src/content)
add_subdirectory(src/live)
# The Play session, the self-update, the shell (the Win32 window with the WebView2 web view
# and the embedded page) and the launcher: the command table, its dispatcher, the settings,
# cvh-launcher.exe and the test bridge.
add_subdirectory(src/play)
add_subdirectory(src/update)
add_subdirectory(src/shell)
add_subdirectory(src/app)

if(CVH_BUILD_TESTS)
  cvh_compile_tests_quickly()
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
  # Test programs run through tests/windows/end_after_result.sh, which ends one that Wine
  # leaves running after it has printed its result.
  set(CVH_WINE_TEST_RUNNER bash ${PROJECT_SOURCE_DIR}/tests/windows/end_after_result.sh ${CVH_WINE})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CVH_WINE_TEST_RUNNER})
  # Listing a binary's tests starts it under Wine; do it when the tests run, not at every
  # link.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  # Starting a program under Wine on a busy machine can take longer than the 5 s that
  # listing its tests is given by default.
  # Each discovered group of cases also gets a fixture setup test, <target>.batch<n>, that
  # runs the group's cases of the CTest run in one program (tests/windows/wine_batch.sh):
  # each case's test then answers its filed output and status, and still runs alone when
  # nothing was batched. The batch takes the group's properties (its resource locks), and
  # the group's TIMEOUT, or 300 s, holds for each case in it.
  set(CVH_WINE_BATCH_SCRIPT ${PROJECT_SOURCE_DIR}/tests/windows/wine_batch.sh)
  function(gtest_discover_tests target)
    cmake_parse_arguments(arg "" "" "TEST_FILTER;PROPERTIES" ${ARGN})
    get_target_property(groups ${target} CVH_WINE_GROUPS)
    if(NOT groups)
      set(groups 0)
    endif()
    get_target_property(emulator ${target} CROSSCOMPILING_EMULATOR)
    if(groups EQUAL 0)
      set_target_properties(${target} PROPERTIES CVH_WINE_RUNNER "${emulator}" CROSSCOMPILING_EMULATOR
        "bash;${CVH_WINE_BATCH_SCRIPT};case;${target};--;${emulator}")
    else()
      get_target_property(emulator ${target} CVH_WINE_RUNNER)
    endif()
    math(EXPR groups "${groups} + 1")
    set_target_properties(${target} PROPERTIES CVH_WINE_GROUPS ${groups})

    set(filter "${arg_TEST_FILTER}")
    if(filter STREQUAL "")
      set(filter "*")
    endif()
    set(case_timeout 300)
    set(batch_properties "")
    set(props ${arg_PROPERTIES})
    while(props)
      list(POP_FRONT props key value)
      if(key STREQUAL "TIMEOUT")
        set(case_timeout ${value})
      else()
        list(APPEND batch_properties ${key} ${value})
      endif()
    endwhile()
    set(fixture cvh_wine_batch_${target}_${groups})
    add_test(NAME ${target}.batch${groups}
      COMMAND env CVH_WINE_CASE_TIMEOUT=${case_timeout} CVH_WINE_BATCH_TEST=${target}.batch${groups}
              bash ${CVH_WINE_BATCH_SCRIPT} batch ${target} ${filter} -- ${emulator} $<TARGET_FILE:${target}>)
    set_tests_properties(${target}.batch${groups} PROPERTIES ${batch_properties}
      FIXTURES_SETUP ${fixture} TIMEOUT 7200)
    set(filter_args "")
    if(arg_TEST_FILTER)
      set(filter_args TEST_FILTER "${arg_TEST_FILTER}")
    endif()
    _gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} ${filter_args} DISCOVERY_TIMEOUT 120
      PROPERTIES ${arg_PROPERTIES} FIXTURES_REQUIRED ${fixture})
  endfunction()

  # The loopback test servers stay Linux programs: a test that uses them runs under
  # tests/windows/with_test_server.sh, which starts cvh-test-server-host of a Linux build
  # beside it (scripts/test-windows builds it and names it here).
  set(CVH_TEST_SERVER_HOST_PROGRAM "" CACHE FILEPATH
    "cvh-test-server-host of a Linux build of this project, for the Windows tests")
  if(NOT EXISTS "${CVH_TEST_SERVER_HOST_PROGRAM}")
    message(FATAL_ERROR "CVH_TEST_SERVER_HOST_PROGRAM names no file: give the cvh-test-server-host of a Linux "
                        "build (cmake --build build --target cvh-test-server-host), as scripts/test-windows does")
  endif()
  function(cvh_win_with_test_servers target)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
      "sh;${PROJECT_SOURCE_DIR}/tests/windows/with_test_server.sh;${CVH_TEST_SERVER_HOST_PROGRAM};${CVH_WINE_TEST_RUNNER}")
  endfunction()

  # Test helpers, then the tests of each library.
  add_subdirectory(tests/support/context)
  add_subdirectory(tests/support/signing)
  add_subdirectory(tests/support/tls)
  add_subdirectory(tests/support/steam)
  add_subdirectory(tests/support/live)
  add_subdirectory(tests/unit/core)
  add_subdirectory(tests/unit/payload)
  add_subdirectory(tests/unit/steam)
  add_subdirectory(tests/windows)
  add_subdirectory(tests/windows/webview)
  add_subdirectory(tests/windows/package)
  add_subdirectory(tests/unit/content)
  add_subdirectory(tests/unit/live)
  add_subdirectory(tests/support/a2s)
  add_subdirectory(tests/support/game)
  add_subdirectory(tests/unit/play)
  add_subdirectory(tests/unit/update)
  add_subdirectory(tests/unit/app)
  # The page suite against the Windows bridge (node and Chromium on Linux).
  add_subdirectory(tests/ui)
endif()
