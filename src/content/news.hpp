#pragma once
// The community panel's news cards: the feed the signed manifest names (a web address or a
// local file), read as JSON items or cut out of RSS or Atom by a plain text scan.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.hpp"

namespace cvh::content {

struct NewsItem {
    std::string title, url, date, excerpt, image, tag;
};

inline constexpr std::size_t kNewsItemsMax = 6;
inline constexpr std::uint64_t kNewsFeedMaxBytes = 4u << 20;

// The text between the first `open` and the first `close` after it (byte-wise).
std::optional<std::string_view> text_between(std::string_view text, std::string_view open, std::string_view close);

// Items of an RSS ("<item>") or Atom ("<entry>") text, at most `max`.
std::vector<NewsItem> parse_feed_xml(std::string_view text, std::size_t max);
// A JSON array of items, or one under "items", "posts", "news" or "entries"; an empty
// list for anything else.
std::vector<NewsItem> parse_feed_json(std::string_view text);
// JSON when the first non-space character is '[' or '{', else the RSS/Atom scan; the
// first 6 items, with links and images that are not http(s) addresses emptied.
std::vector<NewsItem> parse_feed(std::string_view text);

// The page command: manifest, feed, items as [{title, url, date, excerpt, image, tag}].
Result<nlohmann::ordered_json> news_items(const Context& ctx);

}  // namespace cvh::content
