#pragma once
// The Windows build force-includes this header into the core and everything that builds
// on it (cmake/windows.cmake). The core's small file helpers are written against the POSIX
// file calls; mingw-w64 has most of them, but for narrow paths only, in text mode by
// default, with a rename that refuses to replace and without fsync. This header gives
// them their Windows meaning for the platform's wide paths:
//   open     CreateFileW with read, write and delete sharing, binary mode
//   fsync    FlushFileBuffers
//   rename   MoveFileExW replacing the target (as POSIX rename does)
//   unlink   DeleteFileW
//   mkdtemp  a new folder with a random name (the tests' temporary folders)
//   newlocale, strtod_l  the C runtime's _create_locale and _strtod_l
//   setenv, unsetenv  _putenv_s
// O_DIRECTORY opens fail with EISDIR: Windows has no folder flush to ask for.

#ifdef _WIN32

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x01000000
#endif

namespace cvh::compat {
// Each answers as its POSIX namesake: 0 (or a descriptor) on success, -1 with errno set.
int open_wide(const wchar_t* path, int flags);
int flush_fd(int fd);
int rename_wide(const wchar_t* from, const wchar_t* to);
int unlink_wide(const wchar_t* path);
char* make_temp_dir(char* name_template);
}  // namespace cvh::compat

inline int open(const wchar_t* path, int flags, int /*mode*/ = 0) { return cvh::compat::open_wide(path, flags); }
inline int fsync(int fd) { return cvh::compat::flush_fd(fd); }
inline int rename(const wchar_t* from, const wchar_t* to) { return cvh::compat::rename_wide(from, to); }
inline int unlink(const wchar_t* path) { return cvh::compat::unlink_wide(path); }
inline char* mkdtemp(char* name_template) { return cvh::compat::make_temp_dir(name_template); }

// setenv and unsetenv on the C runtime's environment (which getenv reads).
inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// The POSIX names of the C runtime's per-locale number reading (the JSON reader parses
// numbers in the "C" locale whatever the process's locale is).
using locale_t = _locale_t;
#ifndef LC_ALL_MASK
#define LC_ALL_MASK LC_ALL
#endif
inline locale_t newlocale(int category, const char* name, locale_t /*base*/) { return _create_locale(category, name); }
inline double strtod_l(const char* text, char** end, locale_t locale) { return _strtod_l(text, end, locale); }

// std::rename(path.c_str(), ...) names the wide overload too.
namespace std {
using ::rename;
}  // namespace std

#endif  // _WIN32
