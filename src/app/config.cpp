#include "app/config.hpp"

#include <fmt/format.h>

#include "platform/system.hpp"

namespace cvh::app {

std::string content_security_policy() {
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https: "
        "http:; connect-src 'self' ipc: {}; object-src 'none'; base-uri 'self'; form-action 'none'; frame-src "
        "'none'",
        kIpcSource);
}

shell::AppConfig build_app_context(std::vector<shell::EmbeddedAsset> assets, std::string script_hash,
                                   const Deployment& deployment) {
    shell::AppConfig config;
    config.product_name = kProductName;
    config.version = kVersion;
    config.identifier = kIdentifier;
    config.window = shell::WindowConfig{
        .label = "main",
        .url = "index.html",
        .title = std::string(kProductName),
        .width = 1000,
        .height = 900,
        .min_width = 880,
        .min_height = 700,
        // The window starts in the colour the page paints itself, so no light blank window
        // shows while the web view starts.
        .background = shell::css_custom_property(shell::asset_text(assets, "/theme.css").value_or(""), "--bg"),
    };
    config.csp = content_security_policy();
    config.script_hash = std::move(script_hash);
    config.updater = shell::UpdaterConfig{
        .endpoints = {deployment.update_server + "/update/latest.json"},
        .pubkey = deployment.updater_key_b64,
        .install_mode = "passive",
    };
    config.assets = std::move(assets);
    return config;
}

Context production_context() {
    Context ctx;
    ctx.deployment = production_deployment();
    ctx.folders = platform::system_folders();
    ctx.environment = platform::system_environment();
    ctx.platform = platform::system_platform();
    ctx.clock = system_clock();
    return ctx;
}

}  // namespace cvh::app
