#pragma once
// minisign signatures, checked with libsodium: the public key file the launcher is built
// with and the signature file a release carries, both as standard base64 of the whole
// file. Both signature algorithms are accepted: "ED" (Ed25519 over the BLAKE2b-512 hash of
// the file, what minisign writes by default) and "Ed" (Ed25519 over the file itself, its
// legacy form). The global signature over the trusted comment must verify too, so a
// comment cannot be changed or moved to another file.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cvh::update {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// Reads a public key given as base64 of the .pub file ("untrusted comment: ..." and the key
// line). Fails with `Message` "the updater's public key is not a minisign public key: {}".
Result<MinisignKey> parse_public_key(std::string_view file_b64);

// Checks `signature_b64` (base64 of the .minisig file) over `data` with `key`. Fails with
// `Message`: "the update's signature is not a minisign signature: {}", "the update was
// signed by another key", "the update's signature does not match the file" or "the
// update's trusted comment does not match its signature". Answers the trusted comment.
Result<std::string> verify_signature(const MinisignKey& key, std::string_view signature_b64,
                                     std::span<const std::uint8_t> data);

}  // namespace cvh::update
