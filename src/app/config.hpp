#pragma once
// The application configuration: product identity, the one window, the page's
// content-security policy, the updater's settings and the embedded front-end files.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "launcher_version.hpp"
#include "shell/shell.hpp"

namespace cvh::app {

inline constexpr std::string_view kProductName = "Corvanth Launcher";
inline constexpr std::string_view kVersion = kLauncherVersion;
inline constexpr std::string_view kIdentifier = "com.corvanth-launcher.app";

// The shell's command channel. Commands travel over the web view's script-message
// channel from the page's own origin, so the policy names that origin; no other
// address is opened to the page.
inline constexpr std::string_view kIpcSource = "cvh://app";

// The policy sent with every document. The page script's hash is added to script-src
// when the document is served.
std::string content_security_policy();

// The shipped launcher's context: the built-in deployment and this system's folders,
// environment, services and clock, read once (at start).
Context production_context();

// The whole configuration around the embedded asset table and the page script's policy
// hash ("'sha256-...'", made when the table was built). The updater feed lies on the
// deployment's update server; production uses production_deployment().
shell::AppConfig build_app_context(std::vector<shell::EmbeddedAsset> assets, std::string script_hash,
                                   const Deployment& deployment = production_deployment());

}  // namespace cvh::app
