#include "core/vdf.hpp"

#include <optional>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cvh {

namespace {

struct Reader {
    std::u32string chars;
    std::size_t pos = 0;

    bool at_end() const { return pos >= chars.size(); }

    void skip_space() {
        while (!at_end()) {
            char32_t c = chars[pos];
            if (is_unicode_space(c)) {
                ++pos;
            } else if (c == U'/' && pos + 1 < chars.size() && chars[pos + 1] == U'/') {
                // A comment runs to the next line feed, which the loop then skips.
                while (!at_end() && chars[pos] != U'\n') ++pos;
            } else {
                return;
            }
        }
    }

    std::optional<std::string> read_string() {
        if (at_end() || chars[pos] != U'"') return std::nullopt;
        ++pos;
        std::u32string collected;
        while (!at_end()) {
            char32_t c = chars[pos];
            if (c == U'"') {
                ++pos;
                return encode_utf8(collected);
            }
            if (c == U'\\') {
                if (pos + 1 < chars.size()) {
                    // An escape takes the next character literally: \n is the letter n.
                    collected.push_back(chars[pos + 1]);
                    pos += 2;
                } else {
                    collected.push_back(c);
                    ++pos;
                }
                continue;
            }
            collected.push_back(c);
            ++pos;
        }
        return std::nullopt;  // unterminated
    }

    VdfObject parse_object(int depth) {
        VdfObject pairs;
        if (depth > kVdfMaxDepth || at_end()) return pairs;
        for (;;) {
            skip_space();
            if (at_end()) break;
            char32_t c = chars[pos];
            if (c == U'"') {
                auto key = read_string();
                if (!key) break;
                skip_space();
                if (at_end()) break;
                char32_t next = chars[pos];
                if (next == U'"') {
                    auto value = read_string();
                    if (!value) break;
                    pairs.emplace_back(std::move(*key), VdfValue{std::move(*value)});
                } else if (next == U'{') {
                    ++pos;
                    VdfObject child = parse_object(depth + 1);
                    pairs.emplace_back(std::move(*key), VdfValue{std::move(child)});
                }
                // Anything else: the key is dropped and the character read next round.
                if (at_end()) break;
                continue;
            }
            ++pos;
            if (c == U'}') break;
        }
        return pairs;
    }
};

}  // namespace

VdfValue parse_vdf(std::string_view text) {
    Reader r;
    r.chars = decode_utf8(text);
    return VdfValue{r.parse_object(0)};
}

const VdfValue* vdf_find(const VdfValue& node, std::string_view key) {
    const VdfObject* obj = node.as_object();
    if (!obj) return nullptr;
    for (const auto& [k, v] : *obj)
        if (ascii_iequals(k, key)) return &v;
    return nullptr;
}

const std::string* vdf_find_string(const VdfValue& node, std::string_view key) {
    const VdfValue* v = vdf_find(node, key);
    return v ? v->as_string() : nullptr;
}

}  // namespace cvh
