#include "shell/uri_rules.hpp"

#include "core/text.hpp"

namespace cvh::shell {

bool is_external_uri(std::string_view uri) {
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"})
        if (uri.size() > scheme.size() && ascii_istarts_with(uri, scheme)) return true;
    return false;
}

bool is_app_uri(std::string_view origin, std::string_view uri) {
    if (!uri.starts_with(origin)) return false;
    if (uri.size() == origin.size()) return true;
    return uri[origin.size()] == '/';
}

}  // namespace cvh::shell
