#include "app/fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace cvh::app {

namespace {

constexpr double kLeastWidthLogical = 880.0;

std::uint32_t saturate_u32(double v) {
    if (!(v > 0.0)) return 0;  // also NaN
    if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

void fit_window_to_content(WindowOps& window, std::optional<double> content_height) {
    const auto monitor = window.current_monitor();
    if (!monitor) return;
    const std::uint32_t work_w = monitor->work_width;
    const std::uint32_t work_h = monitor->work_height;
    double scale = monitor->scale;
    if (const auto s = window.scale_factor()) scale = *s;

    std::uint32_t avail = work_h;
    const auto outer = window.outer_size();
    const auto inner = window.inner_size();
    if (outer && inner) {
        const std::uint32_t frame = outer->height > inner->height ? outer->height - inner->height : 0;
        avail = frame > work_h ? 0 : work_h - frame;
    }
    if (avail == 0) avail = 1;

    const bool counts = content_height && std::isfinite(*content_height) && *content_height > 0.0;
    std::uint32_t least_h = 0;
    if (counts) least_h = std::min(saturate_u32(std::ceil(*content_height * scale)), avail);

    window.set_max_inner_size({work_w, avail});
    if (counts) {
        const std::uint32_t least_w = std::min(saturate_u32(std::round(kLeastWidthLogical * scale)), work_w);
        window.set_min_inner_size({least_w, least_h});
    }

    const auto now = window.inner_size();
    if (!now) return;
    const std::uint32_t target = now->height < least_h ? least_h : (now->height < avail ? now->height : avail);
    if (target != now->height) window.set_inner_size({now->width, target});
}

void fit_main_window_on_setup(WindowOps& main_window) { fit_window_to_content(main_window, std::nullopt); }

Result<Json> fit_window(WindowOps& window, double content_height) {
    fit_window_to_content(window, content_height);
    return Json(nullptr);
}

}  // namespace cvh::app
