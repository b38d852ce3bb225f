/*
 * Decides whether a feed text offers a release newer than the running one, and where its file is.
 * newer_release parses the JSON, reads the version through text_field and hands it to
 * compare_versions, which splits both versions with parse_semver and orders them field by field,
 * then by compare_pre. The file and signature are looked up only once the version has proved
 * newer. Malformed input comes back as an error or an empty optional, and bad_feed words the
 * feed's errors.
 */
#include "update/feed.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace cvh::update {
namespace {

using Json = nlohmann::json;

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    // These are views into the text given to parse_semver, so a SemVer must not outlive that text.
    std::vector<std::string_view> pre;  // dot-separated identifiers; empty for a release
};

bool numeric(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view s) {
    // A leading zero is refused, so "0" and "10" pass but "01" does not. A value too large for 64
    // bits fails in from_chars below and also gives nothing.
    if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Gives at least one part and keeps empty ones: "1..2" becomes "1", "" and "2", and an empty text
// becomes one empty part. The callers rely on this to notice missing pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

std::optional<SemVer> parse_semver(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    // Build metadata has to go before the dash is looked for, as it may hold a dash itself:
    // "1.2.3+a-b" is a plain release, not a pre-release "b".
    if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    std::string_view pre;
    // The first dash ends the core, and later ones belong to the pre-release: "1.2.3-rc-1" gives
    // "1.2.3" and "rc-1". A dash with nothing after it is refused.
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (pre.empty()) return std::nullopt;
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    SemVer v;
    const auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a, v.minor = *b, v.patch = *c;
    if (!pre.empty()) {
        v.pre = split(pre, '.');
        for (auto id : v.pre) {
            if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                                  std::string_view::npos) {
                return std::nullopt;
            }
        }
    }
    return v;
}

int three_way(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    // With at least one side a release, comparing the two flags is enough: for "1.0.0" against
    // "1.0.0-rc.1" it is true against false, which gives 1. Two releases give 0.
    if (a.empty() || b.empty()) return three_way(a.empty(), b.empty());  // a release sorts after
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool na = numeric(a[i]), nb = numeric(b[i]);
        int c = 0;
        if (na && nb) {
            // Numbers are compared by length first and then as text, which needs no conversion and
            // so cannot overflow: "10" beats "9" because it has two digits.
            c = a[i].size() != b[i].size() ? three_way(a[i].size(), b[i].size()) : three_way(a[i], b[i]);
        } else if (na != nb) {
            c = na ? -1 : 1;  // numeric identifiers sort first
        } else {
            c = three_way(a[i], b[i]);
        }
        if (c != 0) return c;
    }
    // The shared identifiers are equal here, so the shorter list sorts first: "rc" comes before
    // "rc.1".
    return three_way(a.size(), b.size());
}

LauncherError bad_feed(std::string_view why) { return err::Message{fmt::format("the update feed {}", why)}; }

// An optional text field: absent and null give nothing; another type is refused.
Result<std::optional<std::string>> text_field(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(bad_feed(fmt::format("has a \"{}\" that is not text", key)));
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// On a platform without a key of its own the answer is "unknown"; unless a feed lists that name,
// newer_release then falls back to the top-level file.
std::string_view feed_platform_key() {
#if defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#elif defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
    return "windows-x86_64";
#else
    return "unknown";
#endif
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    const auto va = parse_semver(a), vb = parse_semver(b);
    if (!va || !vb) return std::nullopt;
    // A nonzero result decides at once, and zero moves on to the next field. "1.10.0" against
    // "1.9.3" ties on major and then gives 1, because 10 and 9 are compared as numbers.
    if (int c = three_way(va->major, vb->major)) return c;
    if (int c = three_way(va->minor, vb->minor)) return c;
    if (int c = three_way(va->patch, vb->patch)) return c;
    return compare_pre(va->pre, vb->pre);
}

Result<std::optional<Release>> newer_release(std::string_view feed_json, std::string_view current_version,
                                             std::string_view platform) {
    // The last argument turns exceptions off, so broken JSON yields a discarded value, tested on
    // the next line.
    const Json feed = Json::parse(feed_json, nullptr, false);
    if (feed.is_discarded()) return fail(bad_feed("is not JSON"));
    if (!feed.is_object()) return fail(bad_feed("is not a JSON object"));

    auto version = CVH_TRY(text_field(feed, "version"));
    // "name" is read only when "version" is absent or null. A "version" of another type has
    // already failed above and does not fall back.
    if (!version) version = CVH_TRY(text_field(feed, "name"));
    if (!version) return fail(bad_feed("names no version"));
    const auto order = compare_versions(*version, current_version);
    if (!order) return fail(bad_feed(fmt::format("names the version \"{}\", which is not a semantic version", *version)));
    // An equal or older version ends here, before the file is looked up, so a feed without a file
    // for this platform is an error only when its version is newer. "0.9.0+2" against "0.9.0"
    // compares equal and offers nothing.
    if (*order <= 0) return std::optional<Release>{};

    Release release;
    release.version = *version;
    release.notes = CVH_TRY(text_field(feed, "notes")).value_or("");
    release.pub_date = CVH_TRY(text_field(feed, "pub_date")).value_or("");

    const Json* entry = nullptr;
    if (const auto p = feed.find("platforms"); p != feed.end() && !p->is_null()) {
        if (!p->is_object()) return fail(bad_feed("has a \"platforms\" that is not an object"));
        if (const auto e = p->find(std::string(platform)); e != p->end()) {
            if (!e->is_object()) return fail(bad_feed(fmt::format("has a \"{}\" entry that is not an object", platform)));
            entry = &*e;
        }
    }
    // The entry is used as a whole: one that lacks a signature is not completed from the top level
    // but fails below. The pointer refers into `feed`, which lives until the return.
    const Json& source = entry ? *entry : feed;
    const auto url = CVH_TRY(text_field(source, "url"));
    const auto signature = CVH_TRY(text_field(source, "signature"));
    if (!url || !signature || url->empty() || signature->empty()) {
        return fail(bad_feed(fmt::format("has no file and signature for {}", platform)));
    }
    release.url = *url;
    release.signature = *signature;
    return std::optional<Release>(std::move(release));
}

}  // namespace cvh::update
