#pragma once
// What a command body may ask of the desktop shell. The shell implements it; tests
// hand bodies a fake.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace cvh {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends an event to every page listener. Never fails; an event that cannot be
    // delivered is dropped. Callable from any thread.
    virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    // Shows the native folder dialog and blocks the calling (worker) thread until the
    // player picks a folder (its path) or cancels (nullopt). Never call it on the
    // event-loop thread.
    virtual std::optional<std::filesystem::path> pick_folder(
        const std::string& title, const std::optional<std::filesystem::path>& start_in) = 0;
};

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
