/*
 * Tests how a window's size limits and height are fitted to its page and its monitor, first by
 * calling the fitting functions on a FakeWindow and then through the fit_window command. The fake
 * supplies monitor, scale and sizes, any of which may be unreadable, and records the limits and
 * sizes set on it. The command tests use the real command table and expect the answer on the
 * calling thread, before handle_invoke returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "app/commands.hpp"
#include "app/fit.hpp"
#include "fake_call.hpp"
#include "fake_window.hpp"

using namespace cvh;
using namespace cvh::app;
using cvh::app::fakes::CallProbe;
using cvh::app::fakes::FakeWindow;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One window state, one content height and the expected result. An empty optional among the inputs
// means the window could not answer that query; among the expected limits it means that the limit
// is not set.
struct FitCase {
    const char* name;
    std::optional<MonitorArea> monitor;
    std::optional<double> window_scale;
    std::optional<PixelSize> outer, inner;
    // In unscaled units: it is multiplied by the scale before it is compared with pixel sizes.
    std::optional<double> content;
    std::optional<PixelSize> max_expected, min_expected;
    std::optional<std::uint32_t> height_after;  // nullopt: no size is set
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class Fit : public ::testing::TestWithParam<FitCase> {};

// Copies the case into a fake window, fits it once and checks both limits, then either exactly one
// resize or none.
TEST_P(Fit, SetsLimitsAndMovesTheHeightIntoRange) {
    const auto& c = GetParam();
    FakeWindow w;
    w.monitor = c.monitor;
    w.scale = c.window_scale;
    w.outer = c.outer;
    w.inner = c.inner;
    fit_window_to_content(w, c.content);
    EXPECT_EQ(w.max_set, c.max_expected);
    EXPECT_EQ(w.min_set, c.min_expected);
    if (c.height_after) {
        ASSERT_EQ(w.sizes_set.size(), 1u);
        EXPECT_EQ(w.sizes_set[0].height, *c.height_after);
        // A case that expects a height must also give an inner size, because it is dereferenced
        // here.
        EXPECT_EQ(w.sizes_set[0].width, c.inner->width) << "the width is left alone";
    } else {
        EXPECT_TRUE(w.sizes_set.empty());
    }
}

// A 1.5-scale monitor with a 2560 x 1400 work area and a 45-pixel frame: A = 1355.
const MonitorArea kWide{2560, 1400, 1.0};
PixelSize in(std::uint32_t h) { return {1500, h}; }
// The outer size for in(h): 16 pixels wider and 45 taller, so the frame height worked out from the
// pair is 45 for any h.
PixelSize out(std::uint32_t h) { return {1516, h + 45}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, Fit,
    ::testing::Values(
        FitCase{"ShortWindowGrowsToContent", kWide, 1.5, out(900), in(900), 700.2, PixelSize{2560, 1355},
                PixelSize{1320, 1051}, 1051u},
        FitCase{"TallWindowShrinksToWorkArea", kWide, 1.5, out(1400), in(1400), 700.2, PixelSize{2560, 1355},
                PixelSize{1320, 1051}, 1355u},
        FitCase{"HeightInRangeStays", kWide, 1.5, out(1200), in(1200), 700.2, PixelSize{2560, 1355},
                PixelSize{1320, 1051}, std::nullopt},
        FitCase{"ContentTallerThanScreen", kWide, 1.5, out(900), in(900), 5000.0, PixelSize{2560, 1355},
                PixelSize{1320, 1355}, 1355u},
        FitCase{"HugeContentSaturates", kWide, 1.5, out(900), in(900), 1e300, PixelSize{2560, 1355},
                PixelSize{1320, 1355}, 1355u},
        FitCase{"NarrowMonitorCapsLeastWidth", MonitorArea{1200, 1400, 1.0}, 1.5, out(900), in(900), 700.2,
                PixelSize{1200, 1355}, PixelSize{1200, 1051}, 1051u},
        FitCase{"FrameTallerThanWorkArea", kWide, 1.0, PixelSize{1500, 2000}, PixelSize{1500, 100}, 50.0,
                PixelSize{2560, 1}, PixelSize{880, 1}, 1u},
        FitCase{"NoContentOnlyLowers", kWide, 1.5, out(1500), in(1500), std::nullopt, PixelSize{2560, 1355},
                std::nullopt, 1355u},
        FitCase{"NoContentNeverRaises", kWide, 1.5, out(500), in(500), std::nullopt, PixelSize{2560, 1355},
                std::nullopt, std::nullopt},
        FitCase{"ZeroContentCountsAsNone", kWide, 1.5, out(500), in(500), 0.0, PixelSize{2560, 1355}, std::nullopt,
                std::nullopt},
        FitCase{"NegativeContentCountsAsNone", kWide, 1.5, out(1500), in(1500), -10.0, PixelSize{2560, 1355},
                std::nullopt, 1355u},
        FitCase{"NaNContentCountsAsNone", kWide, 1.5, out(500), in(500), kNaN, PixelSize{2560, 1355}, std::nullopt,
                std::nullopt},
        FitCase{"InfiniteContentCountsAsNone", kWide, 1.5, out(500), in(500), kInf, PixelSize{2560, 1355},
                std::nullopt, std::nullopt},
        FitCase{"UnreadableOuterMeansNoFrame", kWide, 1.5, std::nullopt, in(1450), 700.2, PixelSize{2560, 1400},
                PixelSize{1320, 1051}, 1400u},
        FitCase{"UnreadableInnerStopsBeforeResizing", kWide, 1.5, out(900), std::nullopt, 700.2,
                PixelSize{2560, 1400}, PixelSize{1320, 1051}, std::nullopt},
        FitCase{"MonitorScaleWhenWindowHasNone", MonitorArea{2560, 1400, 2.0}, std::nullopt, out(900), in(900),
                600.0, PixelSize{2560, 1355}, PixelSize{1760, 1200}, 1200u},
        // 880 x 1.03125 is exactly 907.5: halves round away from zero.
        FitCase{"HalfPixelLeastWidthRoundsUp", kWide, 1.03125, out(900), in(900), 100.0, PixelSize{2560, 1355},
                PixelSize{908, 104}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The monitor is left empty while all else is readable, so without a work area neither limits nor
// size may be touched.
TEST(Fit, OffAnyMonitorChangesNothing) {
    FakeWindow w;
    w.scale = 1.0;
    w.outer = out(900);
    w.inner = in(900);
    fit_window_to_content(w, 700.0);
    EXPECT_FALSE(w.max_set);
    EXPECT_FALSE(w.min_set);
    EXPECT_TRUE(w.sizes_set.empty());
}

// The frame is 930 - 900 = 30 pixels, which leaves 728 - 30 = 698 for the inner height; the window
// starts at 900 and must come down to that.
TEST(Fit, SetupHookOnALowWorkAreaMakesTheWindowFit) {
    FakeWindow w;
    w.monitor = MonitorArea{1366, 728, 1.0};
    w.scale = 1.0;
    w.outer = PixelSize{1000, 930};
    w.inner = PixelSize{1000, 900};
    fit_main_window_on_setup(w);
    EXPECT_EQ(w.max_set, (PixelSize{1366, 698}));
    EXPECT_FALSE(w.min_set) << "the configured least size stays";
    // The fake stores a size that is set as its new inner size, so this reads the final state.
    EXPECT_EQ(w.inner, (PixelSize{1000, 698}));
}

// fit_window is answered by the dispatcher itself, on the calling thread, before
// handle_invoke returns.
class FitWindowCommand : public ::testing::Test {
protected:
    Dispatcher dispatcher{Context{}, command_table()};
    CallProbe probe;
    FakeWindow w;
    // Starts from the ShortWindowGrowsToContent state, so a successful fit is visible as a height
    // change from 900 to 1051.
    void SetUp() override {
        w.monitor = kWide;
        w.scale = 1.5;
        w.outer = out(900);
        w.inner = in(900);
    }
};

TEST_F(FitWindowCommand, FitsInlineAndAnswersNull) {
    auto call = probe.make("fit_window", Json::parse(R"({"contentHeight": 700.2})"), &w);
    ASSERT_TRUE(dispatcher.handle_invoke(call));
    // Asked before any waiting: an answer posted to a task thread could still be on its way here.
    ASSERT_TRUE(probe.answered());
    const auto answer = probe.wait();
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, nullptr);
    EXPECT_EQ(answer->thread, std::this_thread::get_id());
    EXPECT_EQ(w.inner->height, 1051u);
}

// The cases lack a window, lack the height, or give it as text. All must be answered with an error
// before the window is used.
TEST_F(FitWindowCommand, RefusesWithoutAWindowOrHeightAndChangesNothing) {
    struct Case {
        Json args;
        bool with_window;
        std::string text;
    };
    const Case cases[] = {
        {Json::parse(R"({"contentHeight": 700})"), false, std::string(kNotAWindowText)},
        {Json::object(), true, "command fit_window missing required key contentHeight"},
        {Json::parse(R"({"contentHeight": "700"})"), true,
         "invalid args `contentHeight` for command `fit_window`: invalid type: string \"700\", expected f64"},
    };
    for (const auto& c : cases) {
        CallProbe p;
        // A fresh probe for each case keeps an earlier answer from being taken for this one.
        auto call = p.make("fit_window", c.args, c.with_window ? &w : nullptr);
        ASSERT_TRUE(dispatcher.handle_invoke(call));
        ASSERT_TRUE(p.answered());
        EXPECT_FALSE(p.wait()->ok);
        EXPECT_EQ(p.wait()->value, c.text);
    }
    // The fake counts queries as well as changes, so zero means the window was not even read.
    EXPECT_EQ(w.calls, 0);
}

// Zero counts as no content height and is not an error. The upper limit becomes 1355, no lower
// limit is set, and the height of 900 already fits, so no resize follows.
TEST_F(FitWindowCommand, ZeroHeightOnlySetsTheUpperLimit) {
    auto call = probe.make("fit_window", Json::parse(R"({"contentHeight": 0})"), &w);
    ASSERT_TRUE(dispatcher.handle_invoke(call));
    EXPECT_EQ(probe.wait()->value, nullptr);
    EXPECT_EQ(w.max_set, (PixelSize{2560, 1355}));
    EXPECT_FALSE(w.min_set);
    EXPECT_TRUE(w.sizes_set.empty());
}

}  // namespace
