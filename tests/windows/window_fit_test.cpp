// The Win32 window's size arithmetic with the figures Windows reports for real monitors,
// and the fit of the main window driven through it.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "app/fit.hpp"
#include "shell/win32_window_ops.hpp"

namespace cvh {
namespace {

using namespace shell::win32_fit;

TEST(Win32Fit, ScaleAndMonitorFigures) {
    EXPECT_EQ(scale_from_dpi(0), 1.0);  // the DPI could not be read
    EXPECT_EQ(scale_from_dpi(96), 1.0);
    EXPECT_EQ(scale_from_dpi(120), 1.25);
    EXPECT_EQ(scale_from_dpi(144), 1.5);
    EXPECT_EQ(scale_from_dpi(192), 2.0);

    struct Case {
        RECT work;
        unsigned dpi;
        MonitorArea want;
    } cases[] = {
        {{0, 0, 1920, 1040}, 96, {1920, 1040, 1.0}},             // task bar at the bottom
        {{0, 48, 1920, 1080}, 120, {1920, 1032, 1.25}},          // task bar at the top
        {{-3840, -200, 0, 1864}, 192, {3840, 2064, 2.0}},       // left of and above the primary
        {{2560, 0, 2500, 1400}, 144, {0, 1400, 1.5}},            // an inverted rectangle
    };
    for (const auto& c : cases) {
        const MonitorArea got = monitor_area(c.work, c.dpi);
        EXPECT_EQ(got.work_width, c.want.work_width) << c.work.left;
        EXPECT_EQ(got.work_height, c.want.work_height) << c.work.left;
        EXPECT_EQ(got.scale, c.want.scale) << c.work.left;
    }
}

TEST(Win32Fit, FrameAndSizeConversions) {
    // A captioned, resizable window at 150 %.
    const FrameInsets f = frame_insets(RECT{-11, -34, 11, 11});
    EXPECT_EQ(outer_from_inner({1320, 1051}, f), (PixelSize{1342, 1096}));
    EXPECT_EQ(inner_from_outer({1342, 1096}, f), (PixelSize{1320, 1051}));
    EXPECT_EQ(inner_from_outer({10, 20}, f), (PixelSize{0, 0}));  // smaller than its frame
    // No side reported inwards counts as a frame.
    const FrameInsets none = frame_insets(RECT{3, 4, -1, -2});
    EXPECT_EQ(outer_from_inner({100, 100}, none), (PixelSize{100, 100}));
    // The largest sizes saturate instead of wrapping.
    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(outer_from_inner({max, max}, f), (PixelSize{max, max}));

    // The configured least size in logical pixels, never undershot.
    EXPECT_EQ(logical_to_physical(880, 700, 96), (PixelSize{880, 700}));
    EXPECT_EQ(logical_to_physical(880, 700, 120), (PixelSize{1100, 875}));
    EXPECT_EQ(logical_to_physical(881, 701, 120), (PixelSize{1102, 877}));
    EXPECT_EQ(logical_to_physical(880, 700, 0), (PixelSize{880, 700}));
    EXPECT_EQ(logical_to_physical(-5, 700, 144), (PixelSize{0, 1050}));

    // A least size moved to a monitor of another DPI rounds up, a largest one down; the
    // same DPI keeps it exactly.
    EXPECT_EQ(rescale({1320, 1051}, 144, 96, true), (PixelSize{880, 701}));
    EXPECT_EQ(rescale({1320, 1051}, 144, 96, false), (PixelSize{880, 700}));
    EXPECT_EQ(rescale({1320, 1051}, 144, 144, true), (PixelSize{1320, 1051}));
    EXPECT_EQ(rescale({max, max}, 96, 192, false), (PixelSize{max, max}));
}

TEST(Win32Fit, TrackLimits) {
    MINMAXINFO info{};
    info.ptMaxTrackSize = {5000, 5000};  // what Windows proposes
    apply_track_limits(info, {900, 740}, PixelSize{1920, 1040});
    EXPECT_EQ(info.ptMinTrackSize.x, 900);
    EXPECT_EQ(info.ptMinTrackSize.y, 740);
    EXPECT_EQ(info.ptMaxTrackSize.x, 1920);
    EXPECT_EQ(info.ptMaxTrackSize.y, 1040);

    // No largest size set: Windows' own stays. One below the least: the least wins.
    info.ptMaxTrackSize = {5000, 5000};
    apply_track_limits(info, {900, 740}, std::nullopt);
    EXPECT_EQ(info.ptMaxTrackSize.x, 5000);
    apply_track_limits(info, {900, 740}, PixelSize{800, 600});
    EXPECT_EQ(info.ptMaxTrackSize.x, 900);
    EXPECT_EQ(info.ptMaxTrackSize.y, 740);

    // Sizes beyond what a LONG holds are cut to it.
    apply_track_limits(info, {0, 0}, PixelSize{std::numeric_limits<std::uint32_t>::max(), 1});
    EXPECT_EQ(info.ptMaxTrackSize.x, std::numeric_limits<LONG>::max());
}

// A window as Windows keeps it, built from the functions above: sizes set through the
// interface go through the track limits of WM_GETMINMAXINFO, as SetWindowPos does.
class MonitorWindow final : public WindowOps {
public:
    MonitorWindow(RECT work, unsigned dpi, RECT adjusted_empty, PixelSize inner)
        : work_(work), dpi_(dpi), frame_(frame_insets(adjusted_empty)), inner_(inner) {}

    std::optional<MonitorArea> current_monitor() override { return monitor_area(work_, dpi_); }
    std::optional<double> scale_factor() override { return scale_from_dpi(dpi_); }
    std::optional<PixelSize> outer_size() override { return outer_from_inner(inner_, frame_); }
    std::optional<PixelSize> inner_size() override { return inner_; }
    bool set_max_inner_size(PixelSize s) override {
        max_ = s;
        return true;
    }
    bool set_min_inner_size(PixelSize s) override {
        min_ = s;
        return true;
    }
    bool set_inner_size(PixelSize s) override {
        MINMAXINFO info{};
        info.ptMaxTrackSize = {1 << 30, 1 << 30};
        apply_track_limits(info, outer_from_inner(least(), frame_),
                           max_ ? std::optional(outer_from_inner(*max_, frame_)) : std::nullopt);
        PixelSize outer = outer_from_inner(s, frame_);
        outer.width = std::clamp<std::uint32_t>(outer.width, info.ptMinTrackSize.x, info.ptMaxTrackSize.x);
        outer.height = std::clamp<std::uint32_t>(outer.height, info.ptMinTrackSize.y, info.ptMaxTrackSize.y);
        inner_ = inner_from_outer(outer, frame_);
        return true;
    }

    PixelSize least() const { return min_ ? *min_ : logical_to_physical(880, 700, dpi_); }
    std::optional<PixelSize> largest() const { return max_; }

private:
    RECT work_;
    unsigned dpi_;
    FrameInsets frame_;
    PixelSize inner_;
    std::optional<PixelSize> min_, max_;
};

TEST(Win32Fit, FitsTheWindowToWindowsMonitors) {
    struct Case {
        const char* name;
        RECT work;
        unsigned dpi;
        RECT frame;
        PixelSize inner;
        std::optional<double> content;
        PixelSize want_max, want_min, want_inner;
    } cases[] = {
        {"100%, page fits, height stays", {0, 0, 1920, 1040}, 96, {-8, -31, 8, 8}, {1000, 900}, 800.0,
         {1920, 1001}, {880, 800}, {1000, 900}},
        {"125%, window taller than the work area", {0, 48, 1920, 1080}, 120, {-9, -38, 9, 9}, {1250, 1125}, 700.2,
         {1920, 985}, {1100, 876}, {1250, 985}},
        {"150%, short window grows to its content", {0, 0, 2560, 1400}, 144, {-11, -34, 11, 11}, {1500, 900}, 700.2,
         {2560, 1355}, {1320, 1051}, {1500, 1051}},
        {"200%, content taller than the screen", {-3840, 0, 0, 2064}, 192, {-16, -61, 16, 16}, {2000, 1800}, 1200.0,
         {3840, 1987}, {1760, 1987}, {2000, 1987}},
        {"125%, monitor narrower than the least width", {0, 0, 1024, 728}, 120, {-9, -38, 9, 9}, {1024, 900}, 500.0,
         {1024, 681}, {1024, 625}, {1024, 681}},
        {"start-up on a low work area", {0, 0, 1280, 760}, 96, {-8, -31, 8, 8}, {1000, 900}, std::nullopt,
         {1280, 721}, {880, 700}, {1000, 721}},
        {"content height 0 only lowers", {0, 0, 1920, 1040}, 96, {-8, -31, 8, 8}, {1000, 850}, 0.0,
         {1920, 1001}, {880, 700}, {1000, 850}},
    };
    for (const auto& c : cases) {
        MonitorWindow w(c.work, c.dpi, c.frame, c.inner);
        app::fit_window_to_content(w, c.content);
        EXPECT_EQ(w.largest(), std::optional(c.want_max)) << c.name;
        EXPECT_EQ(w.least(), c.want_min) << c.name;
        EXPECT_EQ(w.inner_size(), std::optional(c.want_inner)) << c.name;
    }
}

}  // namespace
}  // namespace cvh
