// The Windows meaning of the POSIX file calls the core uses; see posix_compat.hpp.
#include "platform/windows/posix_compat.hpp"

#include <windows.h>

#include <algorithm>
#include <random>
#include <string>

namespace cvh::compat {

namespace {

int fail_with(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        errno = ENOENT;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        errno = EACCES;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
        errno = EINVAL;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    case ERROR_DIR_NOT_EMPTY:
        errno = ENOTEMPTY;
        break;
    case ERROR_INVALID_HANDLE:
        errno = EBADF;
        break;
    case ERROR_TOO_MANY_OPEN_FILES:
        errno = EMFILE;
        break;
    default:
        errno = EIO;
        break;
    }
    return -1;
}

// A symbolic link or a junction, the reparse points that stand for another name (a cloud
// placeholder is a reparse point too, but it is the file itself).
bool is_name_surrogate(const wchar_t* path, WIN32_FIND_DATAW& found) {
    const HANDLE h = FindFirstFileW(path, &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(found.dwReserved0);
}

}  // namespace

int lstat_wide(const wchar_t* path, struct stat* st) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return fail_with(GetLastError());
    *st = {};
    WIN32_FIND_DATAW found{};
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_name_surrogate(path, found))
        st->st_mode = S_IFLNK | 0777;
    else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        st->st_mode = S_IFDIR | 0755;
    else
        st->st_mode = S_IFREG | ((data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644);
    st->st_size = static_cast<decltype(st->st_size)>((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
                                                     data.nFileSizeLow);
    return 0;
}

int open_wide(const wchar_t* path, int flags) {
    if (flags & O_DIRECTORY) {
        errno = EISDIR;
        return -1;
    }
    // Checked before the open: CreateFileW has no flag that fails on a link (opening the
    // link itself would let CREATE_ALWAYS overwrite it). Wine 8 makes no such links, so
    // this stays untested there.
    WIN32_FIND_DATAW found{};
    if ((flags & O_NOFOLLOW) && is_name_surrogate(path, found)) {
        errno = ELOOP;
        return -1;
    }
    DWORD access = 0;
    switch (flags & _O_ACCMODE) {
    case _O_RDONLY: access = GENERIC_READ; break;
    case _O_WRONLY: access = GENERIC_WRITE; break;
    default: access = GENERIC_READ | GENERIC_WRITE; break;
    }
    // A handle with append access only writes at the end, whoever else writes the file.
    if (flags & _O_APPEND) access = (access & ~GENERIC_WRITE) | FILE_APPEND_DATA | SYNCHRONIZE;
    DWORD disposition = OPEN_EXISTING;
    if ((flags & _O_CREAT) && (flags & _O_EXCL))
        disposition = CREATE_NEW;
    else if ((flags & _O_CREAT) && (flags & _O_TRUNC))
        disposition = CREATE_ALWAYS;
    else if (flags & _O_CREAT)
        disposition = OPEN_ALWAYS;
    else if (flags & _O_TRUNC)
        disposition = TRUNCATE_EXISTING;
    // Never inherited: a started program gets only the handles it is handed.
    HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Windows answers "access denied" for a folder; POSIX callers expect EISDIR.
        const DWORD attributes = GetFileAttributesW(path);
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = EISDIR;
            return -1;
        }
        return fail_with(error);
    }
    // Binary mode: without _O_TEXT the C runtime passes bytes through unchanged.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), (flags & _O_ACCMODE) == _O_RDONLY ? _O_RDONLY : 0);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

int flush_fd(int fd) {
    const intptr_t os = _get_osfhandle(fd);
    if (os == -1) {
        errno = EBADF;
        return -1;
    }
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(os))) return fail_with(GetLastError());
    return 0;
}

int rename_wide(const wchar_t* from, const wchar_t* to) {
    // Windows refuses to replace a file that someone has open, even with delete sharing,
    // while readers of state files hold them only for a moment: retry for a short while.
    DWORD error = ERROR_SUCCESS;
    DWORD pause_ms = 1;
    for (int attempt = 0; attempt < 12; ++attempt) {
        if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
        Sleep(pause_ms);
        pause_ms = std::min<DWORD>(pause_ms * 2, 50);
    }
    return fail_with(error);
}

int unlink_wide(const wchar_t* path) {
    if (!DeleteFileW(path)) return fail_with(GetLastError());
    return 0;
}

char* make_temp_dir(char* name_template) {
    std::string name(name_template);
    if (name.size() < 6 || name.compare(name.size() - 6, 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = name.size() - 6; i < name.size(); ++i) name[i] = letters[rd() % (sizeof letters - 1)];
        const int n = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
        if (n <= 0) {
            errno = EINVAL;
            return nullptr;
        }
        std::wstring wide(static_cast<std::size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), n);
        if (CreateDirectoryW(wide.c_str(), nullptr)) {
            name.copy(name_template, name.size());
            return name_template;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            fail_with(GetLastError());
            return nullptr;
        }
    }
    errno = EEXIST;
    return nullptr;
}

}  // namespace cvh::compat
