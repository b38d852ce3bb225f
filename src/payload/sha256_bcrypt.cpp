// SHA-256 through CNG's BCrypt (Windows), with a reusable hash object per digest.
#include "payload/sha256.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace cvh::payload {
namespace {

constexpr ULONG kDigestSize = 32;

// The algorithm provider, opened once for the process.
BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        // A digest that cannot be set up is a broken installation, not a launcher error.
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
        return h;
    }();
    return alg;
}

}  // namespace

struct Sha256::Ctx {
    BCRYPT_HASH_HANDLE hash = nullptr;
    Ctx() {
        if (!BCRYPT_SUCCESS(BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0))) std::abort();
    }
    ~Ctx() {
        if (hash) BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // BCryptHashData takes at most 4 GiB - 1 at a time.
    while (!bytes.empty()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptHashData(ctx_->hash, const_cast<PUCHAR>(bytes.data()), n, 0))) std::abort();
        bytes = bytes.subspan(n);
    }
}

std::string Sha256::hex_final() {
    UCHAR d[kDigestSize];
    if (!BCRYPT_SUCCESS(BCryptFinishHash(ctx_->hash, d, kDigestSize, 0))) std::abort();
    return detail::lower_hex(std::span<const std::uint8_t>(d, kDigestSize));
}

}  // namespace cvh::payload
