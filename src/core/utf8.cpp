/*
 * Checks, decodes, encodes and trims UTF-8. One strict reader, utf8_sequence, decides what a valid
 * sequence is; validation, decoding, trimming and the length query all ask it, so they agree on
 * where each character ends. It reads its first byte unchecked, so callers must pass an index
 * inside the text. Where it answers 0, decoding and trimming move on by one byte, so a bad byte
 * never swallows a valid character behind it.
 */
#include "core/utf8.hpp"

namespace cvh {

namespace {
// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& out) {
    // A plain char may be signed, and bytes from 0x80 up would then fail the range tests below.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = b(i);
    std::size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        out = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        // Reached by continuation bytes, by C0 and C1, which could only begin overlong forms, and
        // by F5 and up, which lie beyond U+10FFFF.
        return 0;
    }
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        unsigned char t = b(i + k);
        if ((t & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (t & 0x3F);
    }
    // Catches what the first byte alone cannot rule out. Two-byte forms need no test, as C2
    // already starts at U+0080.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    out = cp;
    return n;
}
}  // namespace

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) {
            out.push_back(U'\uFFFD');
            // A cut-off E2 82 at the end therefore yields two U+FFFD, one for each byte.
            i += 1;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The value is not checked: a surrogate or a number above U+10FFFF would give bytes that
// is_valid_utf8 refuses.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode_space(std::string_view text) {
    // Walk code points from the front, then find the last non-space one.
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) {
            // A bad byte counts as a one-byte non-space, so trimming keeps it.
            cp = U'\uFFFD';
            n = 1;
        }
        if (!is_unicode_space(cp)) {
            if (!seen) begin = i;
            seen = true;
            end = i + n;
        }
        i += n;
    }
    // All space or empty: the answer is an empty view at the end of the text, still pointing into
    // it.
    if (!seen) return text.substr(text.size());
    return text.substr(begin, end - begin);
}

}  // namespace cvh

namespace cvh {

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    char32_t cp = 0;
    return utf8_sequence(text, i, cp);
}

}  // namespace cvh
