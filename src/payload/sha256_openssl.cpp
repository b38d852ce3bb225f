// SHA-256 through OpenSSL's EVP interface.
#include "payload/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace cvh::payload {

struct Sha256::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    Ctx() {
        // A digest that cannot be set up is a broken installation, not a launcher error.
        if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
    }
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::hex_final() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (EVP_DigestFinal_ex(ctx_->md, d, &n) != 1) std::abort();
    return detail::lower_hex(std::span<const std::uint8_t>(d, n));
}

}  // namespace cvh::payload
