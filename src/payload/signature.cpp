/*
 * Decodes a hex public key and uses it to check an Ed25519 signature with libsodium. Key text
 * faults return a descriptive message, while a signature of the wrong length and one that fails to
 * verify give the same SignatureInvalid error.
 */
#include "payload/signature.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace cvh::payload {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void sodium_ready() {
    // sodium_init returns 1 when already initialised, so just a negative result is fatal.
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no usable libsodium: nothing can be verified
    });
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_public_key(std::string_view key_hex) {
    // Every character is checked first, so the decoding loop below never sees the -1 of hex_value.
    for (std::size_t i = 0; i < key_hex.size(); ++i)
        if (hex_value(key_hex[i]) < 0)
            return fail(err::Message{fmt::format("bad embedded public key: invalid character '{}' at position {}",
                                                 key_hex[i], i)});
    if (key_hex.size() % 2 != 0) return fail(err::Message{"bad embedded public key: odd number of digits"});
    std::vector<std::uint8_t> key(key_hex.size() / 2);
    // Two digits make one byte, high digit first: "3f" gives 3 * 16 + 15 = 63.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(hex_value(key_hex[2 * i]) * 16 + hex_value(key_hex[2 * i + 1]));
    if (key.size() != crypto_sign_PUBLICKEYBYTES) return fail(err::Message{"embedded public key is not 32 bytes"});
    return key;
}

Status verify_detached_signature(std::string_view key_hex, std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t> signature) {
    const auto key = CVH_TRY(decode_public_key(key_hex));
    // Must come before the libsodium call, which takes no signature length and reads 64 bytes from
    // the pointer.
    if (signature.size() != crypto_sign_BYTES) return fail(err::SignatureInvalid{});
    sodium_ready();
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) != 0)
        return fail(err::SignatureInvalid{});
    return {};
}

}  // namespace cvh::payload
