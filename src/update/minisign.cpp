/*
 * Reads a minisign public key and checks a release's signature file against it. Both inputs go
 * through from_base64 to recover the file and lines_of to split it, and then the binary lines are
 * decoded with from_base64 again. verify_signature checks form first, then the key id, then the
 * signature over the data, and last the global signature over the comment. It returns the comment
 * only when all of these pass. Each public function starts libsodium itself, so they need no setup
 * call.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace cvh::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Unlike the prefix above, this one includes the space, so what follows it is exactly the comment
// text that the global signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    // Four characters carry three bytes, and the extra three cover a partial last group. A 42-byte
    // key line has 56 characters, so 45 bytes are reserved and then cut to 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are set to be ignored, so a space or line break inside the text stops the
    // decoding. As an end pointer is passed, libsodium may report success on stopping early;
    // comparing `end` catches that.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// The file's lines without their line ends (LF or CR LF).
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final line end adds no empty line, but empty lines in between are kept, so the callers can
    // address lines by position.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

LauncherError bad_key(std::string_view why) {
    return err::Message{fmt::format("the updater's public key is not a minisign public key: {}", why)};
}
LauncherError bad_signature(std::string_view why) {
    return err::Message{fmt::format("the update's signature is not a minisign signature: {}", why)};
}

}  // namespace

Result<MinisignKey> parse_public_key(std::string_view file_b64) {
    // sodium_init returns 0 the first time and 1 when already started; only a negative value is a
    // failure, so repeated calls do no harm.
    if (sodium_init() < 0) return fail(bad_key("libsodium could not start"));
    const auto file = from_base64(file_b64);
    if (!file) return fail(bad_key("not base64"));
    // The text and its lines are views into the decoded buffer, so `file` must stay alive while
    // they are used.
    const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    const auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return fail(bad_key("no comment line"));
    const auto raw = from_base64(lines[1]);
    if (!raw || raw->size() != 42) return fail(bad_key("the key line is not 42 bytes of base64"));
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail(bad_key("not an Ed25519 key"));
    MinisignKey key;
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets
    // 2 and 10. The size check above keeps both copies in range.
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.public_key.data(), raw->data() + 10, 32);
    return key;
}

Result<std::string> verify_signature(const MinisignKey& key, std::string_view signature_b64,
                                     std::span<const std::uint8_t> data) {
    if (sodium_init() < 0) return fail(bad_signature("libsodium could not start"));
    const auto file = from_base64(signature_b64);
    if (!file) return fail(bad_signature("not base64"));
    const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    const auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return fail(bad_signature("it needs a comment, a signature, a trusted comment and a global signature"));
    }
    const auto sig = from_base64(lines[1]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature itself.
    if (!sig || sig->size() != 74) return fail(bad_signature("the signature line is not 74 bytes of base64"));
    const auto global = from_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) {
        return fail(bad_signature("the global signature is not 64 bytes of base64"));
    }
    // The case of the second letter selects what was signed: the hash of the data for 'D', the
    // data itself for 'd'.
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) return fail(bad_signature("unknown signature algorithm"));
    // Comparing ids first tells a wrong key apart from a changed file. A matching id proves
    // nothing by itself; the checks below decide.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
        return fail(err::Message{"the update was signed by another key"});
    }
    const std::uint8_t* signature = sig->data() + 10;

    int verified = -1;
    if (prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        // The null key of length 0 makes this a plain, unkeyed hash. It must fill the full 64
        // bytes, as the signature was made over a hash of that length.
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.public_key.data());
    } else {
        verified = crypto_sign_verify_detached(signature, data.data(), data.size(), key.public_key.data());
    }
    if (verified != 0) return fail(err::Message{"the update's signature does not match the file"});

    // The global signature covers the file's signature and the trusted comment together.
    const std::string_view comment = lines[2].substr(kTrusted.size());
    // Only the 64 signature bytes go in, without the algorithm and key id, followed by the comment
    // without its prefix: a 20-byte comment makes 84 bytes.
    std::vector<std::uint8_t> covered(signature, signature + crypto_sign_BYTES);
    covered.insert(covered.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key.public_key.data()) != 0) {
        return fail(err::Message{"the update's trusted comment does not match its signature"});
    }
    // Returned as a copy, since the view points into `file`, which ends with this function.
    return std::string(comment);
}

}  // namespace cvh::update
