#include "platform/context.hpp"

#include "platform/opener.hpp"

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

PlatformOps production_platform() {
    PlatformOps p;
    p.open_uri = [](const std::string& uri) { return platform::open_uri(uri); };
    return p;
}

}  // namespace cvh
