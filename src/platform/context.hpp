#pragma once
// Everything a command body gets besides its arguments. main() builds the production
// context from built-in constants; tests build their own. There is no run-time
// override of the built-in deployment.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/stop.hpp"
#include "platform/app_handle.hpp"

namespace cvh {

struct Deployment {
    std::string update_server;        // origin, no trailing slash: "https://host[:port]"
    std::string manifest_key_hex;     // Ed25519 public key of the manifest signer, 64 hex digits
    std::string updater_key_b64;      // minisign public key file, standard base64
    std::string relay_url;            // live relay base URL
    std::string steam_api_url;        // Steam Web API base URL
    std::optional<std::filesystem::path> extra_ca;  // tests only: an extra trusted CA (PEM)
};

// The built-in deployment of the shipped launcher.
Deployment production_deployment();

// Operating-system actions a body may take that tests must be able to observe.
struct PlatformOps {
    // Opens a URI with the system's handler (argument list, never a shell).
    std::function<Status(const std::string& uri)> open_uri;
};
PlatformOps production_platform();

// Poll intervals and waits; tests inject short ones. Fields are added by the code
// that waits, each with its production default.
struct Timings {
    // Downloads through the shared client (fetch_bytes): connect and no-progress read
    // time-outs of each request, and the pause unit between attempts (attempt k is
    // followed by a pause of k units: 1 s, then 2 s).
    std::chrono::milliseconds download_connect_timeout{10'000};
    std::chrono::milliseconds download_read_timeout{30'000};
    std::chrono::milliseconds fetch_retry_pause{1'000};
};

struct Context {
    Deployment deployment;
    PlatformOps platform;
    Timings timings;
    std::shared_ptr<AppHandle> app;  // null where a body has no application context
    StopToken stop{};                // the session's stop flag; never stopped by default
};

}  // namespace cvh
