// A small Windows program the platform tests start.
//   cvh-win-child sleep MS          waits MS milliseconds, then ends
//   cvh-win-child report FILE ARG...  writes to FILE whether it has a console window, the
//                                   kind of its standard output and its arguments as it
//                                   received them, then ends
//   cvh-win-child lock FILE MARKER MS  locks FILE's first byte exclusively, creates
//                                   MARKER, then waits MS milliseconds
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"sleep") == 0) {
        Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (argc == 5 && std::wcscmp(argv[1], L"lock") == 0) {
        HANDLE h = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED at{};
        if (h == INVALID_HANDLE_VALUE || !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return 2;
        HANDLE marker = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (marker == INVALID_HANDLE_VALUE) return 3;
        CloseHandle(marker);
        Sleep(static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)));
        return 0;
    }
    if (argc >= 3 && std::wcscmp(argv[1], L"report") == 0) {
        // Every line is "key=value"; an argument is "arg=<its length>:<its bytes>".
        std::string report = "window=" + std::string(GetConsoleWindow() != nullptr ? "yes" : "no") + "\n";
        const DWORD type = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
        report += "stdout=" + std::string(type == FILE_TYPE_CHAR ? "char" : type == FILE_TYPE_DISK ? "disk" : "other") + "\n";
        for (int i = 3; i < argc; ++i) {
            const std::string a = utf8(argv[i]);
            report += "arg=" + std::to_string(a.size()) + ":" + a + "\n";
        }
        const std::wstring tmp = std::wstring(argv[2]) + L".part";
        FILE* f = _wfopen(tmp.c_str(), L"wb");
        if (f == nullptr) return 2;
        std::fwrite(report.data(), 1, report.size(), f);
        std::fclose(f);
        return MoveFileExW(tmp.c_str(), argv[2], MOVEFILE_REPLACE_EXISTING) ? 0 : 3;
    }
    return 1;
}
