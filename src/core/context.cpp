#include "core/context.hpp"

#include <utility>

namespace cvh {

Deployment production_deployment() {
    Deployment d;
    d.update_server = "https://updates.corvanth.example";
    // Public halves of our own signing keys; the private halves never enter the repository.
    d.manifest_key_hex = "69c3cb7f1bfd596e8af0851d5e0de6e3bdc14e0d8f6de560ff39b51efd1660f5";
    d.updater_key_b64 =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODY0NzA5NkJFNDRBMUE2QwpSV1JzR2tya2F3bEhoc1h2"
        "YytQME84UW1UbWM5VG95ZlRzYnBrUmNpSE5QczByTkUzOElnTmJRTAo=";
    d.relay_url = "https://live.corvanth.example";
    d.steam_api_url = "https://api.steampowered.com";
    return d;
}

namespace {

class NullPlatform final : public Platform {
public:
    std::vector<ProcessEntry> processes() const override { return {}; }
    Result<std::uint32_t> spawn_detached(const std::filesystem::path&, const std::vector<std::string>&) const override {
        return fail(error_from_io_message("starting programs is not available here"));
    }
    std::optional<std::filesystem::path> short_path(const std::filesystem::path& path) const override { return path; }
    Status open_uri(const std::string&) const override {
        return fail(error_from_io_message("opening links is not available here"));
    }
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    bool sleep_for(std::chrono::steady_clock::duration d, const StopToken& stop) const override {
        return !stop.wait_for(d);
    }
};

}  // namespace

std::shared_ptr<const Platform> null_platform() {
    static const auto p = std::make_shared<const NullPlatform>();
    return p;
}

std::shared_ptr<const Clock> system_clock() {
    static const auto c = std::make_shared<const SystemClock>();
    return c;
}

}  // namespace cvh
