#pragma once
// Which addresses the window keeps and which it hands to the system. Both windows (GTK and
// Win32) decide with these, so a link behaves the same on every system.

#include <string_view>

namespace cvh::shell {

// A web, mail or phone address (http:, https:, mailto:, tel:, any case) with something
// after the scheme: the only kinds the page may have opened by the system's handler.
bool is_external_uri(std::string_view uri);

// `uri` is the app's origin itself or a path under it ("cvh://app", "cvh://app/x"); an
// origin that merely starts alike ("cvh://app.evil") is not.
bool is_app_uri(std::string_view origin, std::string_view uri);

}  // namespace cvh::shell
