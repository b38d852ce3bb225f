#include "app/config.hpp"

#include <array>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

namespace cvh::app {

namespace {

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> in) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 16384> buf{};
    const std::uint8_t* next_in = in.data();
    std::size_t avail_in = in.size();
    BrotliDecoderResult r;
    do {
        std::uint8_t* next_out = buf.data();
        std::size_t avail_out = buf.size();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

}  // namespace

std::string content_security_policy() {
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https: "
        "http:; connect-src 'self' ipc: {}; object-src 'none'; base-uri 'self'; form-action 'none'; frame-src "
        "'none'",
        kIpcSource);
}

std::string page_script_hash(const std::vector<shell::EmbeddedAsset>& assets) {
    for (const auto& asset : assets) {
        if (asset.key != "/app.js") continue;
        const auto script = brotli_decode(asset.brotli);
        if (!script) return {};
        std::string lf;
        lf.reserve(script->size());
        for (std::size_t i = 0; i < script->size(); ++i) {
            if ((*script)[i] == '\r' && i + 1 < script->size() && (*script)[i + 1] == '\n') continue;
            lf.push_back((*script)[i]);
        }
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int digest_len = 0;
        if (EVP_Digest(lf.data(), lf.size(), digest.data(), &digest_len, EVP_sha256(), nullptr) != 1) return {};
        std::array<unsigned char, 64> b64{};
        const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest_len));
        return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(b64.data()), n));
    }
    return {};
}

shell::AppConfig build_app_context(std::vector<shell::EmbeddedAsset> assets, const Deployment& deployment) {
    shell::AppConfig config;
    config.product_name = kProductName;
    config.version = kVersion;
    config.identifier = kIdentifier;
    config.window = shell::WindowConfig{
        .label = "main",
        .url = "index.html",
        .title = std::string(kProductName),
        .width = 1000,
        .height = 900,
        .min_width = 880,
        .min_height = 700,
    };
    config.csp = content_security_policy();
    config.script_hash = page_script_hash(assets);
    config.updater = shell::UpdaterConfig{
        .endpoints = {deployment.update_server + "/update/latest.json"},
        .pubkey = deployment.updater_key_b64,
        .install_mode = "passive",
    };
    config.assets = std::move(assets);
    return config;
}

}  // namespace cvh::app
