// What the launcher checks signatures on: the updater's minisign files, the release feed and
// the content libraries' signed indexes (press pages, films). The seeds are signed here
// with fixed key pairs, so mutants start from files the checks accept.

#include <sodium.h>

#include <array>
#include <string>

#include "content/films_index.hpp"
#include "content/press_index.hpp"
#include "content/signed_index.hpp"
#include "fuzz.hpp"
#include "update/feed.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"

namespace cvh::fuzz {

namespace {

namespace fs = std::filesystem;

// An Ed25519 key pair from a fixed seed.
struct KeyPair {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    // The seed is one byte repeated, so a given fill yields the same keys in every run. A second
    // pair may call sodium_init again: it returns 1 when the library is already set up, and a
    // negative result means failure.
    explicit KeyPair(unsigned char fill) {
        if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
        seed.fill(fill);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }
    // Returns the 64 raw signature bytes, not text. They can hold zero bytes, so the callers
    // base64 them before they go into a file.
    std::string sign(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), sk.data());
        return std::string(sig.begin(), sig.end());
    }
    std::string public_hex() const {
        // sodium_bin2hex also writes a closing zero, so 32 key bytes need 65 characters. pop_back
        // drops that zero and leaves the 64 digits.
        std::string hex(pk.size() * 2 + 1, '\0');
        sodium_bin2hex(hex.data(), hex.size(), pk.data(), pk.size());
        hex.pop_back();
        return hex;
    }
};

constexpr std::array<unsigned char, 8> kKeyId{1, 2, 3, 4, 5, 6, 7, 8};

std::string minisign_public_file(const KeyPair& k) {
    // Two letters, 8 id bytes and 32 key bytes make 42 bytes, which base64 turns into 56
    // characters without padding.
    std::string line = "Ed" + std::string(kKeyId.begin(), kKeyId.end()) + std::string(k.pk.begin(), k.pk.end());
    return "untrusted comment: minisign public key 0807060504030201\n" + base64(line) + "\n";
}

// A .minisig file: "ED" signs the BLAKE2b-512 hash of the data, "Ed" the data itself.
std::string minisign_signature_file(const KeyPair& k, std::string_view data, std::string_view comment, bool hashed) {
    std::string signed_part(data);
    if (hashed) {
        // BYTES_MAX is 64, the 512-bit length, and the null key makes the hash unkeyed. Another
        // length would give a different hash, not a shortened one.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> h{};
        crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        signed_part.assign(h.begin(), h.end());
    }
    const std::string sig = k.sign(signed_part);
    // The letters tell the reader which form was signed, so they must follow the same flag as the
    // hash. 2 + 8 + 64 bytes give 74, or 100 base64 characters ending in one "=".
    const std::string line = std::string(hashed ? "ED" : "Ed") + std::string(kKeyId.begin(), kKeyId.end()) + sig;
    // Covers the first signature's bytes followed by the bare comment, without its "trusted
    // comment: " label or line end. Changing either the signature or the comment breaks it.
    const std::string global = k.sign(sig + std::string(comment));
    return "untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " +
           std::string(comment) + "\n" + base64(global) + "\n";
}

// The seeds sign this text and the run passes it as the data to verify, so both must use the same
// bytes.
const std::string kRelease = "the launcher release, as downloaded\n";

std::unique_ptr<Runner> minisign_runner() {
    auto r = std::make_unique<Runner>();
    auto key = std::make_shared<KeyPair>(7);
    // The parser gets base64 of the whole key file, comment line included, so the key line is
    // encoded twice.
    auto parsed = update::parse_public_key(base64(minisign_public_file(*key)));
    if (!parsed) throw std::runtime_error("the fuzzer's own minisign key does not read");
    auto mkey = std::make_shared<update::MinisignKey>(*parsed);
    r->seeds = {bytes_of(minisign_signature_file(*key, kRelease, "cvh-launcher 0.9.1", true)),
                bytes_of(minisign_signature_file(*key, kRelease, "cvh-launcher 0.9.1 linux-x86_64", false)),
                bytes_of(minisign_public_file(*key))};
    // "RWQ" is how the key line begins in base64: the letters "Ed" followed by a byte below 64,
    // here the 1 that opens the key id.
    r->dictionary = {"untrusted comment: ", "trusted comment: ", "\n", "\r\n", "=", "==", "ED", "Ed", "RWQ",
                     "cvh-launcher ", "0.9.1", "v1.0.0-rc.1+b", "\t"};
    // Shares ownership of the parsed key, which so outlives minisign_runner. The bytes are tried
    // both encoded and as they are, but the outcome comes from the encoded attempt.
    r->run = [mkey](Input in) {
        // The feed carries the files as base64 of the whole file; the fuzzed bytes are the file.
        const std::string file_b64 = base64(text_of(in));
        (void)update::parse_public_key(file_b64);
        (void)update::parse_public_key(text_of(in));
        auto comment = update::verify_signature(
            *mkey, file_b64, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kRelease.data()),
                                                           kRelease.size()));
        (void)update::verify_signature(*mkey, text_of(in), {});
        // Past this point the signature covers the comment, so mutants reach the version checks
        // only if they still verify.
        if (!comment) return Outcome::Error;
        (void)update::signed_release_version(*comment);
        return outcome_of(update::check_signed_version(*comment, "0.9.1", "0.9.0"));
    };
    return r;
}

std::unique_ptr<Runner> feed_runner() {
    auto r = std::make_unique<Runner>();
    r->seeds = {
        bytes_of(R"({"version":"0.9.1","notes":"What changed.","pub_date":"2026-12-01T12:00:00Z","platforms":)"
                 R"({"linux-x86_64":{"url":"https://u.example/l","signature":"c2ln"},)"
                 R"("windows-x86_64":{"url":"https://u.example/w","signature":"c2ln"}}})"),
        bytes_of(R"({"name":"v1.0.0-rc.1+build.5","url":"https://u.example/one","signature":"c2ln","extra":[1,{}]})"),
        bytes_of(R"({"version":"0.8.0","platforms":{}})"),
    };
    r->dictionary = {"\"version\"", "\"name\"", "\"platforms\"", "\"url\"", "\"signature\"", "\"linux-x86_64\"",
                     "0.9.0", "-rc.1", "+b", "v", ".", "00", "18446744073709551616", "null", "{", "}", "\""};
    r->run = [](Input in) {
        // The first line break divides the versions: "1.2.0\n1.3.0" has mid 5 and compares "1.2.0"
        // with "1.3.0". Without a break, substr(0, npos) is the whole input, compared with
        // "0.9.0".
        const std::string_view text = text_of(in);
        // The versions the feed names reach the comparison as text: both halves of the input.
        const auto mid = text.find('\n');
        (void)update::compare_versions(text.substr(0, mid), mid == std::string_view::npos ? "0.9.0" : text.substr(mid + 1));
        (void)update::signed_release_version(text);
        return outcome_of(update::newer_release(text, "0.9.0", "linux-x86_64"));
    };
    return r;
}

// Signed in front of the films payload but left out of the envelope, so the checker has to supply
// it. It keeps a signature over one kind of index from passing as the other.
const std::string kFilmsPrefix = "cvh-films-index-v1:";

std::string hex64(char c) { return std::string(64, c); }

// One page is an object, the other an array whose order replaces the names: sha, ext, bytes, w, h.
std::string press_payload() {
    return R"({"v":1,"seq":3,"generated":1,"pages":[{"sha":")" + hex64('a') +
           R"(","ext":"png","bytes":5,"w":724,"h":1024},[")" + hex64('b') + R"(","jpg",7,10,20]]})";
}
// The two forms are crossed: the first film is an object with its file as an array, the second an
// array with its files as objects, so one payload shows both forms at both levels.
std::string films_payload() {
    return R"({"v":1,"seq":2,"films":[{"id":"a","title":"A","copyrighted":true,"rev":"r1","files":[["cvh/a/1.bk2",")" +
           hex64('1') + R"(",5]]},["b","B",false,"r2",[{"path":"cvh/b/1.ogg","sha256":")" + hex64('2') +
           R"(","size":1},{"path":"cvh/b/1.srt","sha256":")" + hex64('3') + R"(","size":2}]]]})";
}

std::unique_ptr<Runner> signed_index_runner() {
    auto r = std::make_unique<Runner>();
    auto key = std::make_shared<KeyPair>(9);
    // Signs prefix and payload together but stores the payload alone. Base64 has no quotes or
    // backslashes, so it goes into the JSON unescaped.
    auto with_b64_sig = [&](std::string_view prefix, std::string_view payload) {
        return R"({"payload":")" + base64(payload) + R"(","sig":")" + base64(key->sign(std::string(prefix) + std::string(payload))) +
               "\"}";
    };
    r->seeds = {bytes_of(with_b64_sig("", press_payload())), bytes_of(with_b64_sig(kFilmsPrefix, films_payload())),
                bytes_of("[\"" + base64(press_payload()) + "\",\"" + base64(key->sign(press_payload())) + "\"]")};
    r->dictionary = {"\"payload\"", "\"sig\"", "=", "==", "+", "/", "-", "_", "A", "\\u0041", "[", "]", "{", "}", "\""};
    r->run = [key](Input in) {
        const std::string_view text = text_of(in);
        (void)content::decode_base64_strict(text);
        auto press = content::verify_signed_index(text, key->public_hex());
        auto films = content::verify_signed_index(text, key->public_hex(), kFilmsPrefix);
        // A bad key is refused like a bad signature.
        (void)content::verify_signed_index(text, text.substr(0, 64));
        if (press) {
            // A view, not a copy: press owns the bytes and must outlive it.
            const std::string_view payload(reinterpret_cast<const char*>(press->data()), press->size());
            if (auto index = content::parse_press_index(payload)) (void)content::validate_press_index(*index);
        }
        if (films) {
            const std::string_view payload(reinterpret_cast<const char*>(films->data()), films->size());
            (void)content::read_films_index(payload);
        }
        // A signature that holds counts as a value even when the payload then fails to parse.
        return press || films ? Outcome::Value : Outcome::Error;
    };
    return r;
}

// The run in index_runner holds this by shared pointer, so one folder serves the inputs in turn
// and lasts as long as the run.
struct GuardState {
    ScratchDir dir;
};

// The verified payloads themselves, as the readers get them once the signature holds.
std::unique_ptr<Runner> index_runner() {
    auto r = std::make_unique<Runner>();
    auto st = std::make_shared<GuardState>();
    r->seeds = {bytes_of(press_payload()), bytes_of(films_payload()), bytes_of("{\n  \"seq\": 12\n}\n")};
    r->dictionary = {"\"v\"", "\"seq\"", "\"pages\"", "\"films\"", "\"files\"", "\"sha\"", "\"ext\"", "\"png\"",
                     "\"jpg\"", "cvh/", "/", "..", ".bk2", ".ogg", ".srt", "\"copyrighted\"", "18446744073709551615",
                     "4294967296", "null", "{", "}", "[", "]", ","};
    r->run = [st](Input in) {
        const std::string_view text = text_of(in);
        // Stays Error unless a reader takes the input: a press index must also pass validation, a
        // films index just has to be read. The guard file read at the end does not change it.
        Outcome out = Outcome::Error;
        if (auto press = content::parse_press_index(text)) {
            if (content::validate_press_index(*press)) {
                out = Outcome::Value;
                for (const auto& page : press->pages) {
                    // A validated page's file name must classify as a page of the library.
                    expect(content::classify_press_file(content::press_page_name(page)) == content::PressFile::Page,
                           "a validated page's name is not a page name");
                }
            }
        }
        if (auto films = content::read_films_index(text)) {
            out = Outcome::Value;
            for (const auto& film : films->films) {
                expect(content::is_safe_name(film.id), "a film id that passed validation is not a safe name");
                for (const auto& f : film.files) {
                    // With the folder /t/d, a path /t/d/../x normalises to /t/x and fails. The
                    // added "/" keeps a neighbour such as /t/d2/x from matching.
                    const fs::path p = content::film_file_path(st->dir.path(), f.path);
                    // A validated path stays inside the films folder.
                    expect(p.lexically_normal().string().starts_with(st->dir.path().string() + "/"),
                           "a validated film path leaves its folder");
                    // Looks at the path before normalising, which would hide such parts:
                    // /t/d/a/../b becomes /t/d/b and passes the check above, but its relative form
                    // a/../b fails here.
                    for (const auto& part : p.lexically_relative(st->dir.path()))
                        expect(part != ".." && part != ".", "a validated film path has a dot segment");
                }
            }
        }
        const fs::path guard = st->dir.path() / "seq.json";
        put_file(guard, in);
        (void)content::read_seq_guard(guard);
        return out;
    };
    return r;
}

}  // namespace

// Hands over the factory functions, not built runners, so key pairs, seeds and the scratch folder
// come into being when a factory is called.
void add_signed_targets(std::vector<TargetDef>& out) {
    out.push_back({"minisign", "update::parse_public_key, verify_signature, check_signed_version", 1, minisign_runner});
    out.push_back({"feed", "update::newer_release, compare_versions", 1, feed_runner});
    out.push_back({"signed-index", "content::verify_signed_index (press and films envelopes), decode_base64_strict", 1,
                   signed_index_runner});
    out.push_back({"index", "content::parse_press_index, validate_press_index, read_films_index, read_seq_guard", 1,
                   index_runner});
}

}  // namespace cvh::fuzz
