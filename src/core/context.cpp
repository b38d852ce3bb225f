/*
 * Supplies the built-in deployment and the default services of a Context: a platform that does
 * nothing and a clock over std::chrono. Both services are stateless and handed out as shared const
 * objects, so many contexts can use one instance.
 */
#include "core/context.hpp"

#include <utility>

#include "deployment_config.hpp"

namespace cvh {

// extra_ca is not set here, so it stays empty in the built-in deployment.
Deployment production_deployment() {
    // Chosen when the build is configured; nothing overrides them at run time. The keys
    // are public halves of our own signing keys; the private halves never enter the repository.
    Deployment d;
    d.update_server = CVH_UPDATE_SERVER;
    d.manifest_key_hex = CVH_MANIFEST_KEY_HEX;
    d.updater_key_b64 = CVH_UPDATER_KEY_B64;
    d.relay_url = CVH_RELAY_URL;
    d.steam_api_url = CVH_STEAM_API_URL;
    d.press_key_hex = CVH_PRESS_KEY_HEX;
    d.films_prefix = CVH_FILMS_PREFIX;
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
    // A caller that asks takes the ASCII branch, and short_path then gives it back the same path,
    // ASCII or not.
    bool game_needs_ascii_paths() const override { return true; }
    Status open_uri(const std::string&) const override {
        return fail(error_from_io_message("opening links is not available here"));
    }
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    bool sleep_for(std::chrono::steady_clock::duration d, const StopToken& stop) const override {
        // wait_for answers true when the stop was asked, hence the negation: true here means the
        // full wait passed.
        return !stop.wait_for(d);
    }
};

}  // namespace

std::shared_ptr<const Platform> null_platform() {
    // Built on the first call; C++ makes that initialisation thread-safe.
    static const auto p = std::make_shared<const NullPlatform>();
    return p;
}

std::shared_ptr<const Clock> system_clock() {
    static const auto c = std::make_shared<const SystemClock>();
    return c;
}

}  // namespace cvh
