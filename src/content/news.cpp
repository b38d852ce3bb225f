#include "content/news.hpp"

#include <array>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "payload/http.hpp"
#include "payload/verified_manifest.hpp"

namespace cvh::content {
namespace {

std::string_view trim(std::string_view s) { return trim_unicode_space(s); }

// Trimmed, and a CDATA section unwrapped (and trimmed again).
std::string cleaned(std::string_view s) {
    s = trim(s);
    if (s.size() >= 12 && s.starts_with("<![CDATA[") && s.ends_with("]]>")) s = trim(s.substr(9, s.size() - 12));
    return std::string(s);
}

std::optional<std::string> cleaned_between(std::string_view body, std::string_view open, std::string_view close) {
    auto t = text_between(body, open, close);
    if (!t) return std::nullopt;
    return cleaned(*t);
}

// The value after `marker` (which ends with its opening quote) up to the next quote.
std::optional<std::string> quoted_after(std::string_view text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + marker.size();
    const auto end = text.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(start, end - start));
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

std::string excerpt_of(std::string_view raw) {
    std::string text;
    int depth = 0;
    for (char c : raw) {
        if (c == '<') ++depth;
        else if (c == '>') depth = std::max(0, depth - 1);
        else if (depth == 0) text += c;
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> entities{{
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#8217;", "'"}, {"&#039;", "'"}, {"&nbsp;", " "},
    }};
    for (const auto& [from, to] : entities) replace_all(text, from, to);
    std::u32string out;
    bool space = false;
    for (char32_t c : decode_utf8(text)) {
        if (is_unicode_space(c)) {
            space = !out.empty();
            continue;
        }
        if (space) out += U' ';
        space = false;
        out += c;
        if (out.size() >= 220) break;
    }
    return encode_utf8(out);
}

bool is_web_address(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

// One item of a JSON feed; `strict_keys`: a repeated key makes it invalid.
std::optional<NewsItem> json_item(const json::Value& v, bool strict_keys) {
    NewsItem item;
    std::array<std::string*, 6> fields{&item.title, &item.url, &item.date, &item.excerpt, &item.image, &item.tag};
    if (v.is_array()) {
        if (v.elements.size() < 2 || v.elements.size() > 6) return std::nullopt;
        for (std::size_t i = 0; i < v.elements.size(); ++i) {
            if (!v.elements[i].is_string()) return std::nullopt;
            *fields[i] = v.elements[i].text;
        }
        return item;
    }
    if (!v.is_object()) return std::nullopt;
    static constexpr std::array<std::string_view, 6> keys{"title", "url", "date", "excerpt", "image", "tag"};
    std::array<bool, 6> seen{};
    for (const auto& m : v.members) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (m.key != keys[i]) continue;
            if (seen[i] && strict_keys) return std::nullopt;
            if (!m.value.is_string()) return std::nullopt;
            seen[i] = true;
            *fields[i] = m.value.text;
        }
    }
    if (!seen[0] || !seen[1]) return std::nullopt;
    return item;
}

std::optional<std::vector<NewsItem>> json_items(const json::Value& list, bool strict_keys) {
    if (!list.is_array()) return std::nullopt;
    std::vector<NewsItem> out;
    for (const auto& v : list.elements) {
        auto item = json_item(v, strict_keys);
        if (!item) return std::nullopt;
        if (out.size() < kNewsItemsMax) out.push_back(std::move(*item));
    }
    return out;
}

Result<std::string> download_feed(const Context& ctx, const std::string& url) {
    payload::ClientSettings settings;
    settings.total_timeout = std::chrono::seconds(12);
    // A client with the feed's own time-outs, sending through the process's pool.
    auto pooled = payload::HttpClient::create(settings);
    const auto client = pooled ? std::move(*pooled) : payload::HttpClient::unpooled(settings);
    payload::HttpRequest request = payload::make_get(url);
    request.headers.emplace_back("User-Agent", "CorvanthLauncher/0.1");
    request.extra_ca = ctx.deployment.extra_ca;
    request.stopped = [&] { return ctx.stop.stop_requested(); };
    std::string body;
    // Whatever the status, the body is the feed; it is capped, since it comes from outside.
    auto head = client.send(
        request, [](const payload::ResponseHead&) -> Result<bool> { return true; },
        [&](std::span<const std::uint8_t> chunk) -> Status {
            if (body.size() + chunk.size() > kNewsFeedMaxBytes)
                return fail(err::Message{fmt::format("{} is larger than expected", url)});
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return {};
        });
    if (!head) return fail(std::move(head.error()));
    return encode_utf8(decode_utf8(body));
}

Result<std::string> read_feed_file(std::string_view address) {
    std::string_view path = address;
    if (path.starts_with("file://")) path.remove_prefix(7);  // "file:///srv/feed.xml" is /srv/feed.xml
#ifdef _WIN32
    // "file:///C:/feeds/news.xml" names C:/feeds/news.xml: a drive has no leading slash.
    if (path.size() >= 3 && path[0] == '/' && path[2] == ':' &&
        ((path[1] >= 'A' && path[1] <= 'Z') || (path[1] >= 'a' && path[1] <= 'z')))
        path.remove_prefix(1);
#endif
    // The address is the manifest's UTF-8 text.
    auto text = read_file(path_from_utf8(path));
    if (!text) return fail(error_from_io(text.error()));
    if (!is_valid_utf8(*text)) return fail(error_from_io_message("stream did not contain valid UTF-8"));
    return std::move(*text);
}

}  // namespace

std::optional<std::string_view> text_between(std::string_view text, std::string_view open, std::string_view close) {
    const auto a = text.find(open);
    if (a == std::string_view::npos) return std::nullopt;
    const auto start = a + open.size();
    const auto b = text.find(close, start);
    if (b == std::string_view::npos) return std::nullopt;
    return text.substr(start, b - start);
}

std::vector<NewsItem> parse_feed_xml(std::string_view text, std::size_t max) {
    const bool rss = text.find("<item>") != std::string_view::npos;
    const std::string_view open = rss ? "<item>" : "<entry>", close = rss ? "</item>" : "</entry>";
    std::vector<NewsItem> out;
    for (std::size_t pos = 0; out.size() < max;) {
        const auto a = text.find(open, pos);
        if (a == std::string_view::npos) break;
        const auto b = text.find(close, a + open.size());
        if (b == std::string_view::npos) break;
        const std::string_view body = text.substr(a + open.size(), b - a - open.size());
        pos = b;

        NewsItem item;
        item.title = cleaned_between(body, "<title>", "</title>").value_or("");
        if (auto link = cleaned_between(body, "<link>", "</link>"); link && !link->empty()) {
            item.url = *link;
        } else if (const auto at = body.find("<link"); at != std::string_view::npos) {
            item.url = quoted_after(body.substr(at), "href=\"").value_or("");
        }
        for (const auto& [o, c] : {std::pair{"<pubDate>", "</pubDate>"}, std::pair{"<updated>", "</updated>"},
                                   std::pair{"<published>", "</published>"}}) {
            if (auto d = cleaned_between(body, o, c)) {
                item.date = *d;
                break;
            }
        }
        auto excerpt = cleaned_between(body, "<description>", "</description>");
        if (!excerpt) excerpt = cleaned_between(body, "<summary>", "</summary>");
        if (excerpt) item.excerpt = excerpt_of(*excerpt);
        std::optional<std::string> image = quoted_after(body, "<media:content url=\"");
        if (!image) image = quoted_after(body, "<enclosure url=\"");
        if (!image) image = quoted_after(body, "<img src=\"");
        if (!image) {
            if (auto encoded = text_between(body, "<content:encoded>", "</content:encoded>"))
                image = quoted_after(*encoded, "img src=\"");
        }
        item.image = image.value_or("");
        if (!item.title.empty() || !item.url.empty()) out.push_back(std::move(item));
    }
    return out;
}

std::vector<NewsItem> parse_feed_json(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value) return {};
    if (auto items = json_items(*value, true)) return *items;
    if (!value->is_object()) return {};
    for (std::string_view key : {"items", "posts", "news", "entries"}) {
        // Inside the wrapping object a repeated key keeps its later value.
        if (const auto* list = value->last(key))
            if (auto items = json_items(*list, false)) return *items;
    }
    return {};
}

std::vector<NewsItem> parse_feed(std::string_view text) {
    const std::string_view lead = trim_unicode_space(text);
    auto items = (lead.starts_with('[') || lead.starts_with('{')) ? parse_feed_json(text)
                                                                   : parse_feed_xml(text, kNewsItemsMax);
    if (items.size() > kNewsItemsMax) items.resize(kNewsItemsMax);
    // The page opens links and loads images: only web addresses get there.
    for (auto& item : items) {
        if (!is_web_address(item.url)) item.url.clear();
        if (!is_web_address(item.image)) item.image.clear();
    }
    return items;
}

Result<nlohmann::ordered_json> news_items(const Context& ctx) {
    const auto manifest = CVH_TRY(payload::fetch_verified_manifest(ctx));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    const std::string& address = manifest.news_url;
    if (trim_unicode_space(address).empty()) return out;
    const std::string text = is_web_address(address) ? CVH_TRY(download_feed(ctx, address)) : CVH_TRY(read_feed_file(address));
    for (const auto& item : parse_feed(text)) {
        nlohmann::ordered_json o;
        o["title"] = item.title;
        o["url"] = item.url;
        o["date"] = item.date;
        o["excerpt"] = item.excerpt;
        o["image"] = item.image;
        o["tag"] = item.tag;
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace cvh::content
