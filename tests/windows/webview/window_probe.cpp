// Test helper: looks at the launcher's window "main" from outside, as a player's desktop
// would, and closes it.
//
//   cvh-window-probe wait SECONDS LAUNCHER.exe   waits for the window, then prints
//       title TEXT / icons BIG SMALL / resource_icon 0|1 / text TEXT / client X Y W H
//   cvh-window-probe close                       asks the window to close (WM_CLOSE)
//
// Exits 1 when there is no such window (after SECONDS for wait).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr wchar_t kClass[] = L"CvhLauncherMain";

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring text_of(HWND w) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(w, text.data(), static_cast<int>(text.size()))));
    return text;
}

// One line, with line breaks shown as "|", so the test reads it with grep.
std::string one_line(std::string s) {
    std::string out;
    for (char c : s)
        if (c == '\n') out += '|';
        else if (c != '\r') out += c;
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && std::wcscmp(argv[1], L"close") == 0) {
        HWND w = FindWindowW(kClass, nullptr);
        if (!w) return 1;
        PostMessageW(w, WM_CLOSE, 0, 0);
        std::puts("closed");
        return 0;
    }
    if (argc < 4 || std::wcscmp(argv[1], L"wait") != 0) {
        std::fputs("usage: cvh-window-probe wait SECONDS LAUNCHER.exe | close\n", stderr);
        return 2;
    }
    const ULONGLONG deadline = GetTickCount64() + 1000ULL * std::wcstoul(argv[2], nullptr, 10);
    HWND w = nullptr;
    while (!(w = FindWindowW(kClass, nullptr)) || !IsWindowVisible(w)) {
        if (GetTickCount64() > deadline) return 1;
        Sleep(100);
    }
    // The page or the notice is made right after the window shows: wait for its child.
    HWND notice = nullptr;
    while (!(notice = FindWindowExW(w, nullptr, L"Static", nullptr)) && GetTickCount64() < deadline) Sleep(100);

    std::printf("title %s\n", utf8(text_of(w)).c_str());
    // Asked of the window itself: another process cannot read a window class's icons.
    const auto icon = [&](WPARAM which) { return SendMessageW(w, WM_GETICON, which, 0) != 0; };
    std::printf("icons %d %d\n", icon(ICON_BIG), icon(ICON_SMALL));
    HMODULE exe = LoadLibraryExW(argv[3], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    std::printf("resource_icon %d\n", exe && FindResourceW(exe, MAKEINTRESOURCEW(1), RT_GROUP_ICON) != nullptr);
    std::printf("text %s\n", notice ? one_line(utf8(text_of(notice))).c_str() : "");
    RECT r{};
    GetClientRect(w, &r);
    POINT origin{0, 0};
    ClientToScreen(w, &origin);
    std::printf("client %ld %ld %ld %ld\n", origin.x, origin.y, r.right - r.left, r.bottom - r.top);
    std::fflush(stdout);
    return 0;
}
