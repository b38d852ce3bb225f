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

}  // namespace cvh
