#pragma once
// Ed25519 checks of detached signatures (libsodium).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cvh::payload {

// Decodes a built-in public key written as 64 hex digits. Fails with `Message`
// "bad embedded public key: {}" when the text is not hex, "embedded public key is not 32
// bytes" when it decodes to another length.
Result<std::vector<std::uint8_t>> decode_public_key(std::string_view key_hex);

// Checks a detached signature (exactly 64 bytes: R then S) over `message` with the key
// given as hex. A key that is no valid curve point, a signature of another length or one
// that does not verify fails with `SignatureInvalid`; key text faults as decode_public_key.
Status verify_detached_signature(std::string_view key_hex, std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t> signature);

}  // namespace cvh::payload
