#pragma once
#include <optional>
#include <vector>

#include "shell/window_ops.hpp"

namespace cvh::app::fakes {

// A window whose queries answer what the test set, and which records what was set.
// Setting the inner size changes it (and the outer size by the same amount).
struct FakeWindow final : WindowOps {
    std::optional<MonitorArea> monitor;
    std::optional<double> scale;
    std::optional<PixelSize> outer, inner;

    std::optional<PixelSize> max_set, min_set;
    std::vector<PixelSize> sizes_set;
    int calls = 0;

    std::optional<MonitorArea> current_monitor() override { ++calls; return monitor; }
    std::optional<double> scale_factor() override { ++calls; return scale; }
    std::optional<PixelSize> outer_size() override { ++calls; return outer; }
    std::optional<PixelSize> inner_size() override { ++calls; return inner; }
    bool set_max_inner_size(PixelSize s) override { ++calls; max_set = s; return true; }
    bool set_min_inner_size(PixelSize s) override { ++calls; min_set = s; return true; }
    bool set_inner_size(PixelSize s) override {
        ++calls;
        sizes_set.push_back(s);
        if (outer && inner) outer->height = outer->height - inner->height + s.height;
        inner = s;
        return true;
    }
};

}  // namespace cvh::app::fakes
