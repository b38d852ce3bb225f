#include "core/vdf.hpp"

#include <optional>
#include <vector>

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

    // Reads the whole text as the root's pairs. Blocks are kept on a stack of their own, so
    // no call depth grows with the file's nesting. A block deeper than kVdfMaxDepth is
    // kept as an empty block: its content is read with the same rules (so its strings,
    // escapes and comments are passed over as they would be read) and dropped, until its
    // own closing brace, and reading goes on after it in the block around it.
    VdfObject parse_root() {
        struct Open {
            std::string key;
            VdfObject pairs;
        };
        VdfObject root;
        std::vector<Open> open;   // the blocks being read, the innermost last
        std::size_t dropped = 0;  // levels of an over-deep block still open
        auto current = [&]() -> VdfObject& { return open.empty() ? root : open.back().pairs; };
        auto close = [&] {
            Open block = std::move(open.back());
            open.pop_back();
            current().emplace_back(std::move(block.key), VdfValue{std::move(block.pairs)});
        };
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
                    if (dropped == 0) current().emplace_back(std::move(*key), VdfValue{std::move(*value)});
                } else if (next == U'{') {
                    ++pos;
                    if (dropped > 0) {
                        ++dropped;
                    } else if (open.size() >= static_cast<std::size_t>(kVdfMaxDepth)) {
                        current().emplace_back(std::move(*key), VdfValue{VdfObject{}});
                        dropped = 1;
                    } else {
                        open.push_back(Open{std::move(*key), {}});
                    }
                }
                // Anything else: the key is dropped and the character read next round.
                continue;
            }
            ++pos;
            if (c != U'}') continue;
            if (dropped > 0) {
                --dropped;
            } else if (open.empty()) {
                break;  // a stray closing brace ends the root
            } else {
                close();
            }
        }
        // The end of the text closes every block still open, keeping what each has read.
        while (!open.empty()) close();
        return root;
    }
};

}  // namespace

VdfValue parse_vdf(std::string_view text) {
    Reader r;
    r.chars = decode_utf8(text);
    return VdfValue{r.parse_root()};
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
