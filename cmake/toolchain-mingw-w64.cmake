# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, which
# std::thread and std::mutex need). Tests run under Wine:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake
# scripts/test-windows does this and runs the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(cvh_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${cvh_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${cvh_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${cvh_mingw}-windres)

# Look for headers and libraries in the mingw tree only, never in the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${cvh_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC runtime, libstdc++ and winpthreads go into every executable, so Wine (or a
# Windows machine) needs no DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest and gtest_discover_tests start the Windows programs through Wine.
find_program(CVH_WINE wine)
if(CVH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CVH_WINE})
endif()
