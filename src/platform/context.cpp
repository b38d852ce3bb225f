#include "platform/context.hpp"

#include "platform/opener.hpp"

#include "deployment_config.hpp"

namespace cvh {

Deployment production_deployment() {
    // Chosen when the build is configured; nothing overrides them at run time. The keys
    // are public halves of our own signing keys; the private halves never enter the repository.
    Deployment d;
    d.update_server = CVH_UPDATE_SERVER;
    d.manifest_key_hex = CVH_MANIFEST_KEY_HEX;
    d.updater_key_b64 = CVH_UPDATER_KEY_B64;
    d.relay_url = CVH_RELAY_URL;
    d.steam_api_url = CVH_STEAM_API_URL;
    return d;
}

PlatformOps production_platform() {
    PlatformOps p;
    p.open_uri = [](const std::string& uri) { return platform::open_uri(uri); };
    return p;
}

}  // namespace cvh
