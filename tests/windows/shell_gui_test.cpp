// The Windows shell's parts that need a desktop (under Wine, an X display): the program's
// resources, the size queries and limits on a real window, the folder picker, and the end
// of the launcher's window loop on its own stop request.

#include <gtest/gtest.h>
#include <objbase.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "app/config.hpp"
#include "app/fit.hpp"
#include "app/stop_signals.hpp"
#include "platform/detached_thread.hpp"
#include "platform/system.hpp"
#include "platform/windows/wide.hpp"
#include "shell/folder_dialog_windows.hpp"
#include "shell/shell.hpp"
#include "shell/win32_window_ops.hpp"
#include "shell/windows_resources.h"

namespace cvh {
namespace {

namespace fs = std::filesystem;
using platform::windows::to_wide;

// --- The program's resources (this test program carries the launcher's) ----------------

#pragma pack(push, 2)
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
struct GroupIconDir {
    WORD reserved, type, count;
    GroupIconEntry entries[1];
};
#pragma pack(pop)

std::string_view resource_bytes(LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(nullptr, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(nullptr, found)};
}

TEST(WindowsResources, TheIconHoldsEverySize) {
    EXPECT_NE(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(CVH_IDI_APP)), nullptr);
    HANDLE large = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(CVH_IDI_APP), IMAGE_ICON, 256, 256, 0);
    ASSERT_NE(large, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(static_cast<HICON>(large), &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, 256);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(static_cast<HICON>(large));

    const std::string_view dir = resource_bytes(MAKEINTRESOURCEW(CVH_IDI_APP), RT_GROUP_ICON);
    ASSERT_GE(dir.size(), 6u);
    const auto* group = reinterpret_cast<const GroupIconDir*>(dir.data());
    std::string sizes;
    for (WORD i = 0; i < group->count; ++i) {
        sizes += std::to_string(group->entries[i].width == 0 ? 256 : group->entries[i].width) + " ";
    }
    EXPECT_EQ(sizes, "16 24 32 48 64 256 ");
}

TEST(WindowsResources, TheVersionResourceNamesTheProductAndVersion) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(self, &ignored);
    ASSERT_GT(size, 0u);
    std::string data(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(self, 0, size, data.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(8, 0));  // 0.8
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(8, 0));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    auto text = [&](const wchar_t* name) {
        void* value = nullptr;
        UINT n = 0;
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (!VerQueryValueW(data.data(), key.c_str(), &value, &n)) return std::wstring();
        return std::wstring(static_cast<const wchar_t*>(value));
    };
    const std::wstring product = to_wide(app::kProductName);
    const std::wstring version = to_wide(app::kVersion);
    EXPECT_EQ(version, L"0.8.0");
    EXPECT_EQ(text(L"FileVersion"), version);
    EXPECT_EQ(text(L"ProductVersion"), version);
    EXPECT_EQ(text(L"ProductName"), product);
    EXPECT_EQ(text(L"FileDescription"), product);
}

TEST(WindowsResources, TheManifestIsEmbeddedAndHonoured) {
    const std::string_view manifest = resource_bytes(MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_FALSE(manifest.empty());
    for (const char* part : {">PerMonitorV2</dpiAwareness>", ">true/pm</dpiAware>", "Microsoft.Windows.Common-Controls",
                             "version=\"6.0.0.0\"", ">UTF-8</activeCodePage>", "level=\"asInvoker\""}) {
        EXPECT_NE(manifest.find(part), std::string_view::npos) << part;
    }
    // What the loader made of it.
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
    EXPECT_EQ(GetACP(), 65001u);
}

// --- The size queries and limits on a real window -------------------------------------

shell::Win32WindowOps* g_ops = nullptr;

LRESULT CALLBACK test_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_GETMINMAXINFO && g_ops && g_ops->on_get_min_max_info(reinterpret_cast<MINMAXINFO*>(lp))) return 0;
    return DefWindowProcW(hwnd, msg, wp, lp);
}

HWND make_window(int width, int height) {
    static const ATOM cls = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = test_window_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"cvh-test-window";
        return RegisterClassExW(&wc);
    }();
    (void)cls;
    return CreateWindowExW(0, L"cvh-test-window", L"cvh test", WS_OVERLAPPEDWINDOW, 0, 0, width, height, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
}

PixelSize client_size(HWND hwnd) {
    RECT r{};
    GetClientRect(hwnd, &r);
    return {static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)};
}

struct RealWindow : ::testing::Test {
    void SetUp() override {
        hwnd = make_window(1000, 700);
        ASSERT_NE(hwnd, nullptr) << "no window: under Wine, every program of the prefix needs the same X display";
        ops.emplace(hwnd, 600, 400);
        g_ops = &*ops;
    }
    void TearDown() override {
        g_ops = nullptr;
        if (hwnd) DestroyWindow(hwnd);
    }
    HWND hwnd = nullptr;
    std::optional<shell::Win32WindowOps> ops;
};

TEST_F(RealWindow, SizesAreTheWindowsOwnAndLimitsHold) {
    const auto monitor = ops->current_monitor();
    ASSERT_TRUE(monitor);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi);
    EXPECT_EQ(monitor->work_width, static_cast<std::uint32_t>(mi.rcWork.right - mi.rcWork.left));
    EXPECT_EQ(monitor->work_height, static_cast<std::uint32_t>(mi.rcWork.bottom - mi.rcWork.top));
    const auto scale = ops->scale_factor();
    ASSERT_TRUE(scale);
    EXPECT_EQ(*scale, GetDpiForWindow(hwnd) / 96.0);

    // The inner size set is the client area Windows gives, whatever its frame.
    ASSERT_TRUE(ops->set_inner_size({900, 650}));
    EXPECT_EQ(client_size(hwnd), (PixelSize{900, 650}));
    EXPECT_EQ(ops->inner_size(), std::optional(PixelSize{900, 650}));
    RECT wr{};
    GetWindowRect(hwnd, &wr);
    EXPECT_EQ(ops->outer_size(), std::optional(PixelSize{static_cast<std::uint32_t>(wr.right - wr.left),
                                                         static_cast<std::uint32_t>(wr.bottom - wr.top)}));

    // The configured least size holds until one is set; then the set ones hold.
    const double s = *scale;
    ops->set_inner_size({100, 100});
    EXPECT_EQ(client_size(hwnd), (PixelSize{static_cast<std::uint32_t>(std::ceil(600 * s)),
                                            static_cast<std::uint32_t>(std::ceil(400 * s))}));
    ASSERT_TRUE(ops->set_min_inner_size({500, 450}));
    ASSERT_TRUE(ops->set_max_inner_size({800, 600}));
    ops->set_inner_size({100, 100});
    EXPECT_EQ(client_size(hwnd), (PixelSize{500, 450}));
    ops->set_inner_size({3000, 3000});
    EXPECT_EQ(client_size(hwnd), (PixelSize{800, 600}));

    ops->detach();
    EXPECT_FALSE(ops->current_monitor());
    EXPECT_FALSE(ops->inner_size());
    EXPECT_FALSE(ops->set_inner_size({900, 650}));
    MINMAXINFO info{};
    EXPECT_FALSE(ops->on_get_min_max_info(&info));
}

TEST_F(RealWindow, FitKeepsTheWindowOnItsMonitor) {
    // A window taller than the work area, then a page of 300 logical pixels.
    const auto monitor = ops->current_monitor();
    ASSERT_TRUE(monitor);
    ops->set_inner_size({1000, monitor->work_height + 200});
    app::fit_window_to_content(*ops, 300.0);
    const PixelSize inner = client_size(hwnd);
    const auto outer = ops->outer_size();
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->height, monitor->work_height);
    EXPECT_EQ(inner.width, std::min<std::uint32_t>(1000, monitor->work_width));
}

// --- The folder picker ------------------------------------------------------------------

struct TempDir {
    fs::path path;
    TempDir() {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        path = fs::path(base) / (L"cvh-folder-" + std::to_wstring(GetCurrentProcessId()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(FolderDialog, StartsInTheNearestExistingFolder) {
    TempDir tmp;
    const fs::path games = tmp.path / L"Spiele \u00c4\u30b2\u30fc\u30e0";
    fs::create_directories(games);
    {
        std::ofstream(games / L"file.txt") << "x";
    }
    wchar_t missing_drive[] = L"?:\\Games\\Zomboid";
    const DWORD drives = GetLogicalDrives();
    for (int i = 25; i >= 0; --i) {
        if (!(drives & (1u << i))) {
            missing_drive[0] = static_cast<wchar_t>(L'A' + i);
            break;
        }
    }
    ASSERT_NE(missing_drive[0], L'?');

    struct Case {
        std::optional<fs::path> start;
        std::optional<fs::path> want;
    } cases[] = {
        {games, games},                                        // an existing folder
        {games / L"steamapps" / L"common" / L"Game", games},  // missing, parent exists
        {games / L"file.txt", games},                         // a file: its folder
        {games / L"..", tmp.path},                            // dot-dot resolves lexically
        {fs::path(missing_drive), std::nullopt},             // nothing of it exists
        {fs::path(L"relative\\folder"), std::nullopt},       // not a place on the disk
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = shell::folder_dialog_start(c.start);
        EXPECT_EQ(got.has_value(), c.want.has_value()) << (c.start ? c.start->string() : "none");
        if (got && c.want) {
            EXPECT_EQ(*got, c.want->lexically_normal());
        }
    }
}

// Waits for the visible dialog titled `title`, then answers it: `type_name` goes into its
// name box (the file dialog's control 1152), then `button` is clicked. A name "." is
// the folder the dialog shows, so choosing it tells which folder the dialog opened in.
void answer_dialog(const std::wstring& title, const wchar_t* type_name, int button, std::atomic<bool>& answered) {
    constexpr int kNameBox = 1152;
    for (int i = 0; i < 2400; ++i) {  // up to 2 minutes for Wine to show it on a busy machine
        HWND dlg = FindWindowW(nullptr, title.c_str());
        if (dlg && IsWindowVisible(dlg)) {
            if (type_name) SendMessageW(GetDlgItem(dlg, kNameBox), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(type_name));
            PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dlg, button)));
            answered = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST(FolderDialog, OpensInTheStartFolderAndCancels) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)));
    TempDir tmp;
    const fs::path start = tmp.path / L"Zomboid \u00e9";
    fs::create_directories(start);
    HWND owner = make_window(400, 300);
    ASSERT_NE(owner, nullptr);

    // Opened with a folder that does not exist yet, it shows the nearest one that does.
    {
        std::atomic<bool> clicked{false};
        const std::string title = "Choose the game folder (cvh test)";
        std::thread clicker(answer_dialog, to_wide(title), L".", IDOK, std::ref(clicked));
        const auto chosen = shell::show_folder_dialog(owner, title, start / L"missing");
        clicker.join();
        ASSERT_TRUE(clicked);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen, start) << chosen->string();
    }
    {
        std::atomic<bool> clicked{false};
        const std::string title = "Cancel me (cvh test)";
        std::thread clicker(answer_dialog, to_wide(title), nullptr, IDCANCEL, std::ref(clicked));
        const auto chosen = shell::show_folder_dialog(owner, title, start);
        clicker.join();
        ASSERT_TRUE(clicked);
        EXPECT_FALSE(chosen);
    }
    DestroyWindow(owner);
    CoUninitialize();
}

// --- The launcher's own stop request ---------------------------------------------------

// An installed update ends the launcher by its stop request, made on a command's thread:
// the window's loop ends as when the window is closed, with status 0.
TEST(StopRequest, EndsTheLaunchersWindowLoopWithZero) {
    app::quit_on_stop_signals();
    const DWORD loop_thread = GetCurrentThreadId();
    std::atomic<bool> ended{false}, cut_off{false};
    // Ends a loop the request failed to end, so that the test fails instead of hanging.
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !ended; ++i) Sleep(100);
        if (ended) return;
        cut_off = true;
        PostThreadMessageW(loop_thread, WM_QUIT, 0, 0);
    });
    const int code = shell::run_app(app::build_app_context(shell::embedded_assets(), shell::embedded_script_hash()),
                                    [](shell::InvokeCall&) { return false; },
                                    [](WindowOps&) { platform::start_detached("test stop", [] { platform::request_stop(); }); });
    ended = true;
    watchdog.join();
    EXPECT_FALSE(cut_off) << "the stop request did not end the loop";
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace cvh
