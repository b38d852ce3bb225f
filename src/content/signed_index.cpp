/*
 * Opens signed envelopes and keeps a file with the highest sequence number accepted so far.
 * verify_signed_index parses the JSON, decodes both base64 fields and answers the payload only
 * after the signature over prefix and payload has passed. The guard is a separate step: nothing
 * here reads a sequence number out of the payload, so the caller supplies it to check_seq_guard.
 */
#include "content/signed_index.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "payload/signature.hpp"

namespace cvh::content {
namespace {

struct Signed {
    std::string payload;
    std::string sig;
};
auto json_record(std::type_identity<Signed>) {
    return json::record<Signed>("Signed", json::required("payload", &Signed::payload),
                                json::required("sig", &Signed::sig));
}

struct SeqGuard {
    std::uint64_t highest_seen_seq = 0;
};
auto json_record(std::type_identity<SeqGuard>) {
    return json::record<SeqGuard>("SeqGuard", json::required("highestSeenSeq", &SeqGuard::highest_seen_seq));
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// One mutex serves every guard file, so checks on different files also wait for each other.
std::mutex& guard_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

std::optional<Bytes> decode_base64_strict(std::string_view text) {
    // Empty text passes: 0 % 4 is 0, the loop does not run and the answer is zero bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t g = 0; g < text.size(); g += 4) {
        const bool last = g + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            if (text[g + 3] == '=') ++pad;
            if (pad == 1 && text[g + 2] == '=') ++pad;
        }
        // Padded positions stay 0, so they add nothing to n.
        std::array<int, 4> v{};
        for (std::size_t i = 0; i < 4 - pad; ++i) {
            v[i] = base64_value(text[g + i]);
            if (v[i] < 0) return std::nullopt;  // '=' out of place, white space, URL-safe forms
        }
        // The first character takes the highest six bits. "TQ==" gives 19 and 16, so n is 0x4D0000
        // and the one byte is 0x4D; "TR==" gives 19 and 17, n is 0x4D1000, and the check below
        // refuses it.
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        // The bits the padding leaves unused must be zero, or two texts would mean one value.
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

Result<Bytes> verify_signed_index(std::string_view body, std::string_view key_hex, std::string_view prefix) {
    // Only the key's form is tested here; the verifier takes the hex text again.
    if (!payload::decode_public_key(key_hex)) return fail(err::SignatureInvalid{});
    auto envelope = json::parse<Signed>(body);
    if (!envelope) return fail(err::SignatureInvalid{});
    auto payload = decode_base64_strict(envelope->payload);
    if (!payload) return fail(err::SignatureInvalid{});
    auto sig = decode_base64_strict(envelope->sig);
    if (!sig || sig->size() != 64) return fail(err::SignatureInvalid{});
    Bytes message(prefix.begin(), prefix.end());
    message.insert(message.end(), payload->begin(), payload->end());
    if (!payload::verify_detached_signature(key_hex, message, *sig)) return fail(err::SignatureInvalid{});
    return std::move(*payload);
}

Result<std::uint64_t> read_seq_guard(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) {
        // Both codes mean that no record exists at this path, as on a first run.
        if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory)
            return 0;
        return fail(error_from_io(text.error()));
    }
    auto guard = json::parse<SeqGuard>(*text);
    return guard ? guard->highest_seen_seq : 0;
}

Status write_seq_guard(const std::filesystem::path& file, std::uint64_t seq) {
    if (auto ec = ensure_dir(file.parent_path())) return fail(error_from_io(ec));
    return write_file_replace(file, fmt::format("{{\n  \"highestSeenSeq\": {}\n}}", seq));
}

Status check_seq_guard(const std::filesystem::path& file, std::uint64_t seq, const Refusal& refused) {
    // Held across read, compare and write; otherwise two threads could both read 5, and a late
    // write of 6 would replace 7.
    std::lock_guard lock(guard_mutex());
    const std::uint64_t highest = CVH_TRY(read_seq_guard(file));
    if (seq < highest) return fail(refused(fmt::format("index {} is older than {}, already seen", seq, highest)));
    // With 7 recorded, 6 is refused, 7 passes without a write and 8 is stored. If that write
    // fails, the check fails too.
    if (seq == highest) return {};
    return write_seq_guard(file, seq);
}

}  // namespace cvh::content
