#pragma once
// The window queries and settings of the main window over GTK 3 and GDK. GTK works in
// logical pixels and an integer scale; the interface speaks physical pixels.

#include <gtk/gtk.h>

#include <optional>

#include "shell/window_ops.hpp"

namespace cvh::shell {

class GtkWindowOps final : public WindowOps {
public:
    // `min_inner` is the configured least content size in logical pixels.
    GtkWindowOps(GtkWindow* window, int min_width, int min_height);

    std::optional<MonitorArea> current_monitor() override;
    std::optional<double> scale_factor() override;
    std::optional<PixelSize> outer_size() override;
    std::optional<PixelSize> inner_size() override;
    bool set_max_inner_size(PixelSize) override;
    bool set_min_inner_size(PixelSize) override;
    bool set_inner_size(PixelSize) override;

    // Forgets the window once it is destroyed; every call then fails.
    void detach() { window_ = nullptr; }

private:
    int scale() const;
    void apply_hints();

    GtkWindow* window_;
    // Logical pixels; max 0 means "no maximum".
    int min_w_, min_h_, max_w_ = 0, max_h_ = 0;
};

}  // namespace cvh::shell
