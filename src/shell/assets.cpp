// The page's origin: embedded files looked up by request path, decompressed on demand,
// with their content type and, for documents, the content-security policy.

#include <string>
#include <string_view>

#include "shell/decompress.hpp"
#include "shell/shell.hpp"

namespace cvh::shell {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string content_type_for(std::string_view key) {
    if (ends_with(key, ".html")) return "text/html";
    if (ends_with(key, ".js")) return "text/javascript";
    if (ends_with(key, ".css")) return "text/css";
    if (ends_with(key, ".png")) return "image/png";
    return "application/octet-stream";
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// The policy with `hash` added to the sources of its script-src directive. A policy
// without script-src is left alone: adding one would narrow what default-src allows.
std::string policy_with_script_hash(std::string_view csp, std::string_view hash) {
    if (hash.empty()) return std::string(csp);
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= csp.size()) {
        std::size_t semi = csp.find(';', pos);
        if (semi == std::string_view::npos) semi = csp.size();
        std::string_view dir = trim(csp.substr(pos, semi - pos));
        pos = semi + 1;
        if (dir.empty()) continue;
        if (!first) out += "; ";
        first = false;
        out += dir;
        std::string_view name = dir.substr(0, dir.find_first_of(" \t"));
        if (name == "script-src") {
            out += ' ';
            out += hash;
        }
    }
    return out;
}

AssetResponse resolve_asset(const AppConfig& config, std::string_view path) {
    std::string p(path);
    if (p.empty() || p == "/") p = "/index.html";
    if (p.front() != '/') p.insert(p.begin(), '/');

    auto find = [&](const std::string& key) -> const EmbeddedAsset* {
        for (const auto& a : config.assets)
            if (a.key == key) return &a;
        return nullptr;
    };
    const EmbeddedAsset* asset = nullptr;
    for (const std::string& key : {p, p + ".html", p + "/index.html", std::string("/index.html")})
        if ((asset = find(key))) break;
    if (!asset) return {};

    AssetResponse r;
    r.content_type = content_type_for(asset->key);
    r.body = decompress_asset(*asset);
    r.headers.emplace_back("Content-Type", r.content_type);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (ends_with(asset->key, ".html") && !config.csp.empty())
        r.headers.emplace_back("Content-Security-Policy",
                               policy_with_script_hash(config.csp, config.script_hash));
    return r;
}

}  // namespace cvh::shell
