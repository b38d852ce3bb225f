#pragma once
// The window queries and settings that fitting the main window needs. The shell
// implements them over GDK; the fitting code in app and its tests use this interface.

#include <cstdint>
#include <optional>

namespace cvh {

// The window queries and settings that fitting the main window needs. Sizes are
// physical pixels. Called on the event-loop thread only.
struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};
struct MonitorArea {
    std::uint32_t work_width = 0;   // the monitor less docked bars
    std::uint32_t work_height = 0;
    double scale = 1.0;
};
class WindowOps {
public:
    virtual ~WindowOps() = default;
    virtual std::optional<MonitorArea> current_monitor() = 0;
    virtual std::optional<double> scale_factor() = 0;
    virtual std::optional<PixelSize> outer_size() = 0;
    virtual std::optional<PixelSize> inner_size() = 0;
    virtual bool set_max_inner_size(PixelSize) = 0;
    virtual bool set_min_inner_size(PixelSize) = 0;
    virtual bool set_inner_size(PixelSize) = 0;
};

}  // namespace cvh
