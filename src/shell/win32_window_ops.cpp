#include "shell/win32_window_ops.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace cvh::shell {

namespace win32_fit {
namespace {

constexpr unsigned kBaseDpi = 96;

std::uint32_t to_u32(long long v) {
    return static_cast<std::uint32_t>(std::clamp<long long>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Win32 keeps window sizes in a LONG; larger requests are cut to what it can hold.
LONG to_long(std::uint64_t v) {
    return static_cast<LONG>(std::min<std::uint64_t>(v, std::numeric_limits<LONG>::max()));
}

std::uint32_t scale_value(std::uint32_t v, unsigned from, unsigned to, bool round_up) {
    const std::uint64_t n = std::uint64_t{v} * to;
    return to_u32(static_cast<long long>(round_up ? (n + from - 1) / from : n / from));
}

}  // namespace

double scale_from_dpi(unsigned dpi) { return dpi == 0 ? 1.0 : static_cast<double>(dpi) / kBaseDpi; }

PixelSize rect_size(const RECT& r) {
    return {to_u32(static_cast<long long>(r.right) - r.left), to_u32(static_cast<long long>(r.bottom) - r.top)};
}

MonitorArea monitor_area(const RECT& work, unsigned dpi) {
    const PixelSize s = rect_size(work);
    return {s.width, s.height, scale_from_dpi(dpi)};
}

FrameInsets frame_insets(const RECT& adjusted_empty) {
    return {std::max<long>(0, -adjusted_empty.left), std::max<long>(0, -adjusted_empty.top),
            std::max<long>(0, adjusted_empty.right), std::max<long>(0, adjusted_empty.bottom)};
}

PixelSize outer_from_inner(PixelSize inner, const FrameInsets& f) {
    return {to_u32(static_cast<long long>(inner.width) + f.left + f.right),
            to_u32(static_cast<long long>(inner.height) + f.top + f.bottom)};
}

PixelSize inner_from_outer(PixelSize outer, const FrameInsets& f) {
    return {to_u32(static_cast<long long>(outer.width) - f.left - f.right),
            to_u32(static_cast<long long>(outer.height) - f.top - f.bottom)};
}

PixelSize logical_to_physical(int width, int height, unsigned dpi) {
    if (dpi == 0) dpi = kBaseDpi;
    return {scale_value(to_u32(width), kBaseDpi, dpi, true), scale_value(to_u32(height), kBaseDpi, dpi, true)};
}

PixelSize rescale(PixelSize size, unsigned from_dpi, unsigned to_dpi, bool round_up) {
    if (from_dpi == 0 || to_dpi == 0 || from_dpi == to_dpi) return size;
    return {scale_value(size.width, from_dpi, to_dpi, round_up), scale_value(size.height, from_dpi, to_dpi, round_up)};
}

void apply_track_limits(MINMAXINFO& info, PixelSize min_outer, std::optional<PixelSize> max_outer) {
    info.ptMinTrackSize.x = to_long(min_outer.width);
    info.ptMinTrackSize.y = to_long(min_outer.height);
    if (max_outer) {
        info.ptMaxTrackSize.x = std::max(to_long(max_outer->width), info.ptMinTrackSize.x);
        info.ptMaxTrackSize.y = std::max(to_long(max_outer->height), info.ptMinTrackSize.y);
    }
}

}  // namespace win32_fit

namespace {

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
// shcore's GetDpiForMonitor, with MONITOR_DPI_TYPE as an int (0: the effective DPI).
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);

// The per-monitor DPI calls came with Windows 10 (1607) and 8.1; found at run time so
// that an older system falls back to the system-wide DPI.
struct DpiApi {
    GetDpiForWindowFn dpi_for_window = nullptr;
    AdjustWindowRectExForDpiFn adjust_for_dpi = nullptr;
    GetDpiForMonitorFn dpi_for_monitor = nullptr;
};

const DpiApi& dpi_api() {
    static const DpiApi api = [] {
        DpiApi a;
        if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
            a.dpi_for_window = reinterpret_cast<GetDpiForWindowFn>(
                reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
            a.adjust_for_dpi = reinterpret_cast<AdjustWindowRectExForDpiFn>(
                reinterpret_cast<void*>(GetProcAddress(user32, "AdjustWindowRectExForDpi")));
        }
        if (HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
            a.dpi_for_monitor = reinterpret_cast<GetDpiForMonitorFn>(
                reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
        }
        return a;
    }();
    return api;
}

unsigned system_dpi(HWND window) {
    HDC dc = GetDC(window);
    if (!dc) return 0;
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(window, dc);
    return dpi > 0 ? static_cast<unsigned>(dpi) : 0;
}

}  // namespace

Win32WindowOps::Win32WindowOps(HWND window, int min_width, int min_height)
    : window_(window), min_logical_w_(min_width), min_logical_h_(min_height) {}

unsigned Win32WindowOps::dpi() const {
    if (!window_) return 0;
    if (const auto fn = dpi_api().dpi_for_window) {
        if (const UINT d = fn(window_)) return d;
    }
    return system_dpi(window_);
}

std::optional<win32_fit::FrameInsets> Win32WindowOps::frame(unsigned at_dpi) const {
    if (!window_) return std::nullopt;
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE));
    const DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_EXSTYLE));
    const BOOL menu = GetMenu(window_) != nullptr;
    RECT r{0, 0, 0, 0};
    const auto adjust = dpi_api().adjust_for_dpi;
    const BOOL ok = adjust && at_dpi != 0 ? adjust(&r, style, menu, ex_style, at_dpi)
                                          : AdjustWindowRectEx(&r, style, menu, ex_style);
    if (!ok) return std::nullopt;
    return win32_fit::frame_insets(r);
}

std::optional<MonitorArea> Win32WindowOps::current_monitor() {
    if (!window_) return std::nullopt;
    HMONITOR monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTONULL);
    if (!monitor) return std::nullopt;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return std::nullopt;
    UINT dpi_x = 0, dpi_y = 0;
    const auto fn = dpi_api().dpi_for_monitor;
    if (!fn || FAILED(fn(monitor, 0, &dpi_x, &dpi_y))) dpi_x = dpi();
    return win32_fit::monitor_area(info.rcWork, dpi_x);
}

std::optional<double> Win32WindowOps::scale_factor() {
    const unsigned d = dpi();
    if (d == 0) return std::nullopt;
    return win32_fit::scale_from_dpi(d);
}

std::optional<PixelSize> Win32WindowOps::outer_size() {
    RECT r{};
    if (!window_ || !GetWindowRect(window_, &r)) return std::nullopt;
    return win32_fit::rect_size(r);
}

std::optional<PixelSize> Win32WindowOps::inner_size() {
    RECT r{};
    if (!window_ || !GetClientRect(window_, &r)) return std::nullopt;
    return win32_fit::rect_size(r);
}

bool Win32WindowOps::set_max_inner_size(PixelSize size) {
    if (!window_) return false;
    max_ = Limit{size, dpi()};
    return true;
}

bool Win32WindowOps::set_min_inner_size(PixelSize size) {
    if (!window_) return false;
    min_ = Limit{size, dpi()};
    return true;
}

bool Win32WindowOps::set_inner_size(PixelSize size) {
    if (!window_ || size.width == 0 || size.height == 0) return false;
    // A maximised or minimised window keeps the size Windows gave it.
    if (IsZoomed(window_) || IsIconic(window_)) return false;
    const auto f = frame(dpi());
    if (!f) return false;
    const PixelSize outer = win32_fit::outer_from_inner(size, *f);
    // Windows applies the WM_GETMINMAXINFO limits to this size itself.
    return SetWindowPos(window_, nullptr, 0, 0, static_cast<int>(std::min<std::uint32_t>(outer.width, INT32_MAX)),
                        static_cast<int>(std::min<std::uint32_t>(outer.height, INT32_MAX)),
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER) != 0;
}

bool Win32WindowOps::on_get_min_max_info(MINMAXINFO* info) {
    if (!window_ || !info) return false;
    const unsigned now = dpi();
    const auto f = frame(now);
    if (!f) return false;
    const PixelSize least = min_ ? win32_fit::rescale(min_->size, min_->dpi, now, true)
                                 : win32_fit::logical_to_physical(min_logical_w_, min_logical_h_, now);
    std::optional<PixelSize> largest;
    if (max_) largest = win32_fit::outer_from_inner(win32_fit::rescale(max_->size, max_->dpi, now, false), *f);
    win32_fit::apply_track_limits(*info, win32_fit::outer_from_inner(least, *f), largest);
    return true;
}

}  // namespace cvh::shell
