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

std::optional<std::string> asset_text(const std::vector<EmbeddedAsset>& assets, std::string_view key) {
    for (const auto& a : assets)
        if (a.key == key) return decompress_asset(a);
    return std::nullopt;
}

std::string css_custom_property(std::string_view css, std::string_view name) {
    std::string text;  // without comments, which may hold anything
    for (std::size_t i = 0; i < css.size();) {
        if (css.compare(i, 2, "/*") == 0) {
            const auto end = css.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            i = end + 2;
            text += ' ';
        } else {
            text += css[i++];
        }
    }
    const auto is_name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    };
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        if (at > 0 && is_name_char(text[at - 1])) continue;  // "--bg" inside "x--bg"
        std::size_t i = at + name.size();
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
        if (i >= text.size() || text[i] != ':') continue;  // "--bg-2", or a use in var(--bg)
        const auto end = text.find_first_of(";}", i + 1);
        std::string_view value = std::string_view(text).substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
        const auto first = value.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return {};
        return std::string(value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1));
    }
    return {};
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
