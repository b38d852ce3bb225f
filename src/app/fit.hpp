#pragma once
// Fitting the main window to its monitor's work area and, once the page reports it, to
// the height of the page's content.

#include <optional>

#include "app/args.hpp"
#include "core/error.hpp"
#include "shell/window_ops.hpp"

namespace cvh::app {

// Limits the window to the work area and, when `content_height` (logical pixels) is
// given, finite and above 0, makes it the least height and moves the current height into
// range. Never fails: failed queries end or skip steps, failed settings are ignored.
void fit_window_to_content(WindowOps& window, std::optional<double> content_height);

// The shell's set-up hook for the window "main": fits it without a content height.
void fit_main_window_on_setup(WindowOps& main_window);

// The `fit_window` command's body, run on the event-loop thread.
Result<Json> fit_window(WindowOps& window, double content_height);

}  // namespace cvh::app
