#pragma once
// The application configuration: product identity, the one window, the page's
// content-security policy, the updater's settings and the embedded front-end files.

#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "shell/shell.hpp"

namespace cvh::app {

inline constexpr std::string_view kProductName = "Corvanth Launcher";
inline constexpr std::string_view kVersion = "0.8.0";
inline constexpr std::string_view kIdentifier = "com.corvanth-launcher.app";

// The page may connect only to its own origin and to the shell's command channel.
inline constexpr std::string_view kIpcSource = "ipc://localhost";

// The policy sent with every document. The page script's hash is added to script-src
// when the document is served.
std::string content_security_policy();

// "'sha256-<base64>'" of the page script, taken with its CR LF line ends read as LF;
// empty when the table holds no "/app.js" or it does not decompress.
std::string page_script_hash(const std::vector<shell::EmbeddedAsset>& assets);

// The whole configuration around the embedded asset table. The updater feed lies on the
// deployment's update server; production uses production_deployment().
shell::AppConfig build_app_context(std::vector<shell::EmbeddedAsset> assets,
                                   const Deployment& deployment = production_deployment());

}  // namespace cvh::app
