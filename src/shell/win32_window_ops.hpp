#pragma once
// The window queries and settings of the main window over Win32. The process is
// per-monitor DPI aware, so Windows reports and takes every size here in physical pixels;
// the configured least size is logical and follows the window's DPI.

// Windows' min and max macros would break std::min and std::max in every includer.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <optional>

#include "shell/window_ops.hpp"

namespace cvh::shell {

// The arithmetic between Win32's rectangles and DPI and the interface's figures, apart
// from the calls that read them, so that it can be checked with any monitor's figures.
namespace win32_fit {

// The frame around the client area: how far AdjustWindowRectExForDpi moves each side
// of an empty client rectangle (all >= 0).
struct FrameInsets {
    long left = 0, top = 0, right = 0, bottom = 0;
};

// The scale factor of a DPI: dpi / 96; 1 for 0 (the DPI could not be read).
double scale_from_dpi(unsigned dpi);
// The width and height of a rectangle; an inverted side gives 0.
PixelSize rect_size(const RECT& r);
// A monitor's work area and DPI as the interface reports them.
MonitorArea monitor_area(const RECT& work, unsigned dpi);
// The frame of a client rectangle {0, 0, 0, 0} after AdjustWindowRectExForDpi.
FrameInsets frame_insets(const RECT& adjusted_empty);
// Client size to window size and back (the latter 0 where the frame is the larger).
PixelSize outer_from_inner(PixelSize inner, const FrameInsets& frame);
PixelSize inner_from_outer(PixelSize outer, const FrameInsets& frame);
// Logical pixels at a DPI, rounded up, so that a least size is never undershot.
PixelSize logical_to_physical(int width, int height, unsigned dpi);
// A size set at one DPI, carried to another (the window moved to another monitor);
// rounded up for a least size, down for a largest one.
PixelSize rescale(PixelSize size, unsigned from_dpi, unsigned to_dpi, bool round_up);
// Writes the tracking limits of WM_GETMINMAXINFO from window (outer) sizes; the least
// size wins where the largest is below it, as on a screen too small for the window.
void apply_track_limits(MINMAXINFO& info, PixelSize min_outer, std::optional<PixelSize> max_outer);

}  // namespace win32_fit

class Win32WindowOps final : public WindowOps {
public:
    // `min_width` x `min_height` is the configured least content size in logical pixels.
    Win32WindowOps(HWND window, int min_width, int min_height);

    std::optional<MonitorArea> current_monitor() override;
    std::optional<double> scale_factor() override;
    std::optional<PixelSize> outer_size() override;
    std::optional<PixelSize> inner_size() override;
    bool set_max_inner_size(PixelSize) override;
    bool set_min_inner_size(PixelSize) override;
    bool set_inner_size(PixelSize) override;

    // Forgets the window once it is destroyed; every call then fails.
    void detach() { window_ = nullptr; }

    // The window procedure's WM_GETMINMAXINFO: writes the least and largest inner sizes
    // set here (as window sizes at the window's DPI). False when there is no window.
    bool on_get_min_max_info(MINMAXINFO* info);

private:
    unsigned dpi() const;
    std::optional<win32_fit::FrameInsets> frame(unsigned dpi) const;

    HWND window_;
    int min_logical_w_, min_logical_h_;
    // Physical sizes with the DPI they were given at; none until set.
    struct Limit {
        PixelSize size;
        unsigned dpi;
    };
    std::optional<Limit> min_, max_;
};

}  // namespace cvh::shell
