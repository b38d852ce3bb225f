#include "shell/gtk_window_ops.hpp"

#include <algorithm>
#include <cstdint>

namespace cvh::shell {
namespace {

std::uint32_t to_u32(long long v) {
    return static_cast<std::uint32_t>(std::clamp<long long>(v, 0, UINT32_MAX));
}

}  // namespace

GtkWindowOps::GtkWindowOps(GtkWindow* window, int min_width, int min_height)
    : window_(window), min_w_(min_width), min_h_(min_height) {
    apply_hints();
}

int GtkWindowOps::scale() const {
    return window_ ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1;
}

void GtkWindowOps::apply_hints() {
    if (!window_) return;
    GdkGeometry g{};
    int mask = GDK_HINT_MIN_SIZE;
    g.min_width = min_w_;
    g.min_height = min_h_;
    if (max_w_ > 0 && max_h_ > 0) {
        mask |= GDK_HINT_MAX_SIZE;
        // GTK refuses a maximum below the minimum; the minimum wins, as it would on
        // a screen too small for the window.
        g.max_width = std::max(max_w_, min_w_);
        g.max_height = std::max(max_h_, min_h_);
    }
    gtk_window_set_geometry_hints(window_, nullptr, &g, static_cast<GdkWindowHints>(mask));
}

std::optional<MonitorArea> GtkWindowOps::current_monitor() {
    if (!window_) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return std::nullopt;
    GdkMonitor* mon = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
    if (!mon) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(mon, &area);
    int s = std::max(1, gdk_monitor_get_scale_factor(mon));
    return MonitorArea{to_u32(static_cast<long long>(area.width) * s),
                       to_u32(static_cast<long long>(area.height) * s), static_cast<double>(s)};
}

std::optional<double> GtkWindowOps::scale_factor() {
    if (!window_) return std::nullopt;
    return static_cast<double>(scale());
}

std::optional<PixelSize> GtkWindowOps::outer_size() {
    if (!window_) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return std::nullopt;
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    long long s = scale();
    return PixelSize{to_u32(r.width * s), to_u32(r.height * s)};
}

std::optional<PixelSize> GtkWindowOps::inner_size() {
    if (!window_) return std::nullopt;
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    long long s = scale();
    return PixelSize{to_u32(w * s), to_u32(h * s)};
}

bool GtkWindowOps::set_max_inner_size(PixelSize size) {
    if (!window_) return false;
    int s = scale();
    // Round down so the logical maximum never exceeds the physical one.
    max_w_ = std::max<int>(1, static_cast<int>(std::min<std::uint32_t>(size.width / s, INT32_MAX)));
    max_h_ = std::max<int>(1, static_cast<int>(std::min<std::uint32_t>(size.height / s, INT32_MAX)));
    apply_hints();
    return true;
}

bool GtkWindowOps::set_min_inner_size(PixelSize size) {
    if (!window_) return false;
    std::uint32_t s = static_cast<std::uint32_t>(scale());
    min_w_ = static_cast<int>(std::min<std::uint64_t>((std::uint64_t{size.width} + s - 1) / s, INT32_MAX));
    min_h_ = static_cast<int>(std::min<std::uint64_t>((std::uint64_t{size.height} + s - 1) / s, INT32_MAX));
    apply_hints();
    return true;
}

bool GtkWindowOps::set_inner_size(PixelSize size) {
    if (!window_) return false;
    std::uint32_t s = static_cast<std::uint32_t>(scale());
    int w = static_cast<int>(std::min<std::uint64_t>((std::uint64_t{size.width} + s / 2) / s, INT32_MAX));
    int h = static_cast<int>(std::min<std::uint64_t>((std::uint64_t{size.height} + s / 2) / s, INT32_MAX));
    if (w < 1 || h < 1) return false;
    gtk_window_resize(window_, w, h);
    return true;
}

}  // namespace cvh::shell
