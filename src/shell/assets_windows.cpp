// The Windows build stores the page's files as they are (see EmbedAssets.cmake), so
// reading one is a copy; the script's policy hash is taken over those same bytes with the
// system's SHA-256.
#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/decompress.hpp"
#include "shell/shell.hpp"

namespace cvh::shell {
namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "the script's policy hash cannot be made: %s failed\n", what);
    std::abort();
}

std::array<unsigned char, 32> sha256(const std::vector<unsigned char>& bytes) {
    std::array<unsigned char, 32> digest{};
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        broken("BCryptOpenAlgorithmProvider");
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0)) &&
              BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()),
                                            static_cast<ULONG>(bytes.size()), 0)) &&
              BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    if (!ok) broken("SHA-256");
    return digest;
}

std::string base64(const unsigned char* p, std::size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        const unsigned v = (unsigned{p[i]} << 16) | (i + 1 < n ? unsigned{p[i + 1]} << 8 : 0u) |
                           (i + 2 < n ? unsigned{p[i + 2]} : 0u);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return out;
}

}  // namespace

std::string decompress_asset(const EmbeddedAsset& asset) {
    return {reinterpret_cast<const char*>(asset.stored.data()), asset.stored.size()};
}

std::string script_policy_hash(std::span<const std::uint8_t> script) {
    std::vector<unsigned char> lf;
    lf.reserve(script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
        lf.push_back(script[i]);
    }
    const auto digest = sha256(lf);
    return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}

}  // namespace cvh::shell
