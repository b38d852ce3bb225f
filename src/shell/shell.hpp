#pragma once
// The desktop shell: the launcher's one window, a web view showing the embedded page,
// built for each system from the same interface: a GTK window with a WebKitGTK web view
// on Linux (window.cpp), a Win32 window with a WebView2 web view on Windows
// (window_windows.cpp). The launcher hands it the configuration, the command handler and
// the set-up hook, then gives it the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "shell/window_ops.hpp"

namespace cvh::shell {

// One call of a launcher command from the page.
struct InvokeCall {
    std::string cmd;
    nlohmann::ordered_json args;   // what the page sent (normally an object)
    bool raw_bytes = false;        // the call carried raw bytes instead of JSON
    WindowOps* window = nullptr;   // the calling window; null when the caller is not a window
    std::shared_ptr<AppHandle> app;
    // One-shot answer, callable from any thread: ok=true with the result, or ok=false
    // with the failure value (a JSON string).
    std::function<void(bool ok, nlohmann::ordered_json value)> reply;
};

// Answers true when it took the call (and will answer it); false for an unknown name,
// which the shell then answers with "Command {} not found".
using InvokeHandler = std::function<bool(InvokeCall&)>;

struct EmbeddedAsset {
    std::string key;                        // "/index.html"
    // The file as the build stored it: one Brotli stream on Linux, the bytes themselves
    // in the Windows build (decompress_asset reads either).
    std::span<const std::uint8_t> stored;
};

struct WindowConfig {
    std::string label, url, title;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    // The page's own background colour (CSS text such as "#09090b"): the window and the
    // web view show it from the start, before the page paints. Empty: the toolkit's own.
    std::string background;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;        // minisign public key file, base64
    std::string install_mode;  // "passive"
};

struct AppConfig {
    std::string product_name, version, identifier;
    WindowConfig window;
    std::string csp;            // the policy; the script hash is added to script-src when served
    std::string script_hash;    // "'sha256-...'" of /app.js
    UpdaterConfig updater;
    std::vector<EmbeddedAsset> assets;
};

// The five embedded front-end files, stored at build time.
std::vector<EmbeddedAsset> embedded_assets();
// The policy hash of the embedded /app.js, "'sha256-...'", computed at build time.
std::string embedded_script_hash();

// What the page's origin answers for a request path: the asset decompressed, its content
// type, and for a document the content-security policy header. Unknown paths fall back
// to path + ".html", then path + "/index.html", then the document "/index.html". Used by
// the web view's scheme handler and by the test bridge alike.
struct AssetResponse {
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
};
// A table without "/index.html" answers an unknown path with an empty response (no
// content type, no headers), which the web view turns into a failed load.
AssetResponse resolve_asset(const AppConfig& config, std::string_view path);

// The bytes of the asset stored under exactly `key` ("/theme.css"), or nullopt.
std::optional<std::string> asset_text(const std::vector<EmbeddedAsset>& assets, std::string_view key);

// The value a style sheet gives the custom property `name` ("--bg") in its first
// declaration, trimmed; empty when it declares none. Comments are skipped.
std::string css_custom_property(std::string_view css, std::string_view name);

// `csp` with `hash` added to the sources of its script-src directive (unchanged when
// the policy has no script-src or the hash is empty).
std::string policy_with_script_hash(std::string_view csp, std::string_view hash);

// Runs the application until its window closes; returns the process exit code.
// `setup` runs once, after the window "main" exists.
int run_app(AppConfig config, InvokeHandler handler, std::function<void(WindowOps&)> setup);

}  // namespace cvh::shell
