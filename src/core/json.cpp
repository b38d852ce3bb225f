/*
 * Reads JSON text through a forward-moving cursor and writes JSON out again, compact or indented.
 * On the reading side peek classifies the next token by its first byte, a typed read or scan
 * consumes it, and a mismatch goes through invalid_type, which names what was found. Containers
 * are opened with begin_array or begin_object and then stepped with next_element or next_key until
 * those report the end; a stack of flag bytes remembers whether a comma is due. Value trees are
 * built on these same calls, while skip_value checks and discards input with its own stack. The
 * Writer mirrors this with one flag per open container, and keeps its first failure until finish
 * hands back the text or that error.
 */
#include "core/json.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cvh::json {

namespace {

// Bits of an open_ entry. kFirst stays set until the first element or key is taken, so that no
// comma is demanded in front of it; kObject marks an entry pushed by begin_object.
constexpr std::uint8_t kObject = 1;
constexpr std::uint8_t kFirst = 2;

// JSON allows just these four bytes as whitespace. isspace would also let vertical tab and form
// feed through and depends on the locale.
bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits of an integral number's magnitude as u128; false on overflow.
bool digits_to_u128(std::string_view digits, u128& out) {
    constexpr u128 max = ~static_cast<u128>(0);
    u128 v = 0;
    for (char ch : digits) {
        const unsigned d = static_cast<unsigned>(ch - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. Shown with a
        // maximum of 255: for v = 25 and d = 5 the bound is 250 / 10 = 25 and 255 is accepted,
        // while d = 6 gives 249 / 10 = 24 and is refused. On refusal out keeps its old value.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// A double as the messages show it: shortest round-trip digits, written out without an
// exponent, ".0" when whole.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    // The scientific form gives the shortest digits and an exponent, from which the plain form is
    // rebuilt. 1500 arrives as 1.5e+03: digits "15", point 4, so two zeros and ".0" follow, giving
    // 1500.0. 12.5 arrives as 1.25e+01 with point 2 and splits into 12 and 5. 0.00025 arrives as
    // 2.5e-04 with point -3, so three zeros go between "0." and "25".
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    // from_chars accepts a leading minus but not a plus, so a plus has to be stepped over or the
    // exponent would stay 0.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const long point = 1L + exp;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// The number's value as a double; nullopt when it overflows (underflow gives 0).
std::optional<double> number_double(std::string_view text) {
    // strtod takes its decimal separator from the current locale, so a program locale with a
    // decimal comma would stop at the '.'. The fixed "C" locale avoids that; it is created on the
    // first call and kept for the life of the process.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // The copy supplies the terminating NUL that strtod_l needs and a string_view does not
    // promise.
    std::string s(text);
    errno = 0;
    char* end = nullptr;
    const double d = strtod_l(s.c_str(), &end, c_locale);
    // ERANGE is also set on underflow, so the infinity test tells the two apart: 1e400 gives
    // nullopt, 1e-400 gives a value at or near zero.
    if (errno == ERANGE && std::isinf(d)) return std::nullopt;
    return d;
}

std::string quote_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += '"';
    return out;
}

// The found text of a number, or nullopt when it is out of the double range.
std::optional<std::string> number_found_text(const Number& n) {
    // A number counts as an integer here only within the range of u64, or of i64 when negative.
    // 18446744073709551615 is shown as an integer, but one more falls through to the double and is
    // shown as floating point `18446744073709552000.0`.
    if (n.integral) {
        std::string_view mag = n.text;
        if (n.negative) mag.remove_prefix(1);
        u128 v = 0;
        const bool fits = digits_to_u128(mag, v);
        constexpr u128 u64max = std::numeric_limits<std::uint64_t>::max();
        if (!n.negative && fits && v <= u64max) return "integer `" + std::string(mag) + "`";
        // The v != 0 test sends "-0" on to the floating point branch, where it becomes `-0.0`. The
        // bound of 2^63 is inclusive because the lowest i64 has exactly that magnitude.
        if (n.negative && fits && v != 0 && v <= (static_cast<u128>(1) << 63)) return "integer `" + std::string(n.text) + "`";
    }
    auto d = number_double(n.text);
    if (!d) return std::nullopt;
    return "floating point `" + float_text(*d) + "`";
}

}  // namespace

// ---------------------------------------------------------------------------------------


std::string u128_to_string(u128 value) {
    // Zero needs its own answer because the loop below would produce no digits for it. Digits come
    // out lowest first and are reversed at the end; the largest u128 has 39 digits, which fits the
    // buffer.
    if (value == 0) return "0";
    char buf[48];
    std::size_t n = 0;
    while (value != 0) {
        buf[n++] = static_cast<char>('0' + static_cast<unsigned>(value % 10));
        value /= 10;
    }
    std::string out;
    out.reserve(n);
    while (n > 0) out.push_back(buf[--n]);
    return out;
}

// Gives text even for a number beyond the double range, where the Reader's own errors say "number
// out of range" instead.
std::string describe_number(const Number& n) {
    auto t = number_found_text(n);
    return t ? *t : "floating point `inf`";
}

// ---------------------------------------------------------------------------------------
// Value

const Value* Value::first(std::string_view key) const {
    // Objects keep duplicate keys in source order, and this returns the earliest match. Null means
    // either that the value is no object or that the key is absent. The pointer refers into this
    // tree, so it must not be used after the tree is changed or destroyed.
    if (kind != Kind::Object) return nullptr;
    for (const auto& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

// Searches from the back, so for {"a":1,"a":2} it finds 2 where first() finds 1. Choose between
// them according to which duplicate should win.
const Value* Value::last(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

// Works from the number's source text instead of a double, so digits above 2^53, such as
// 9007199254740993, are not rounded on the way.
std::optional<std::uint64_t> Value::as_u64() const {
    // Digits only: the text helper's leading '+' is no part of a JSON number.
    if (kind != Kind::Number || text.starts_with('+')) return std::nullopt;
    return parse_u64_decimal(text);
}

bool Value::operator==(const Value& o) const {
    // Line and column are left out, so equal content at different places compares equal. Numbers
    // compare by their text: 1, 1.0 and 1e0 are all different. The order of elements and members
    // matters too.
    return kind == o.kind && boolean == o.boolean && text == o.text && elements == o.elements && members == o.members;
}

// ---------------------------------------------------------------------------------------
// Reader: positions and errors

std::size_t Reader::line_of(std::size_t offset, std::size_t* column) const {
    if (offset > src_.size()) offset = src_.size();
    if (offset < mark_offset_) {  // an earlier byte (only errors ask for one): count again
        mark_offset_ = 0;
        mark_line_ = 1;
        mark_line_start_ = 0;
    }
    const char* const base = src_.data();
    const char* p = base + mark_offset_;
    const char* const end = base + offset;
    while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (nl == nullptr) break;
        p = static_cast<const char*>(nl) + 1;
        ++mark_line_;
        mark_line_start_ = static_cast<std::size_t>(p - base);
    }
    // The mark may rest in the middle of a line; mark_line_start_ still holds that line's
    // beginning, so a later question about the same line gets the right column.
    mark_offset_ = offset;
    *column = offset - mark_line_start_ + 1;
    return mark_line_;
}

// Reports the cursor's place, which is why the scanners leave pos_ on the offending byte when they
// fail.
JsonError Reader::error(std::string message) const { return error_at(pos_, std::move(message)); }

JsonError Reader::error_at(std::size_t offset, std::string message) const {
    std::size_t column = 0;
    const std::size_t line = line_of(offset, &column);
    return JsonError{std::move(message), line, column};
}

void Reader::skip_whitespace() noexcept {
    while (pos_ < src_.size() && is_ws(static_cast<unsigned char>(src_[pos_]))) ++pos_;
}

bool Reader::at_end() noexcept {
    skip_whitespace();
    return pos_ >= src_.size();
}

// Meant for after the top-level value: whitespace may follow, but a second value or stray byte is
// an error.
JsonResult<void> Reader::finish() {
    skip_whitespace();
    if (pos_ < src_.size()) return std::unexpected(error("trailing characters"));
    return {};
}

// Consumes whitespace but not the token, leaving pos_ on its first byte; callers rely on that when
// they save pos_ as the start of the value. Only that byte is judged, so "txt" is reported as a
// Bool here and fails later in scan_literal.
JsonResult<Token> Reader::peek() {
    skip_whitespace();
    if (pos_ >= src_.size()) return std::unexpected(error("EOF while parsing a value"));
    switch (src_[pos_]) {
        case '{': return Token::Object;
        case '[': return Token::Array;
        case '"': return Token::String;
        case 't':
        case 'f': return Token::Bool;
        case 'n': return Token::Null;
        case '-': return Token::Number;
        default:
            if (is_digit(static_cast<unsigned char>(src_[pos_]))) return Token::Number;
            return std::unexpected(error("expected value"));
    }
}

// ---------------------------------------------------------------------------------------
// Reader: scanning

JsonResult<void> Reader::scan_literal(std::string_view word) {
    // Compares byte by byte so that the error lands on the first wrong character: for "nuxl" that
    // is the x. What follows the word is not looked at, so in "nullx" the x is left for the next
    // call to refuse.
    for (char c : word) {
        if (pos_ >= src_.size()) return std::unexpected(error("EOF while parsing a value"));
        if (src_[pos_] != c) return std::unexpected(error("expected ident"));
        ++pos_;
    }
    return {};
}

// With a null out the string is fully checked but not stored, which is how skip_value and its keys
// use it. On success the cursor stands just past the closing quote; on failure out may already
// hold a partial string.
JsonResult<void> Reader::scan_string(std::string* out) {
    // src_[pos_] is the opening quote.
    ++pos_;
    const auto* p = reinterpret_cast<const unsigned char*>(src_.data());
    const std::size_t n = src_.size();
    for (;;) {
        // Plain ASCII is gathered into a run and appended in one go. The run ends at a quote, a
        // backslash, a control byte or a byte from 0x80 up, and the code below handles each of
        // those.
        const std::size_t run = pos_;
        while (pos_ < n && p[pos_] >= 0x20 && p[pos_] < 0x80 && p[pos_] != '"' && p[pos_] != '\\') ++pos_;
        if (out && pos_ > run) out->append(src_.data() + run, pos_ - run);
        if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
        const unsigned char c = p[pos_];
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c < 0x20) return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        if (c >= 0x80) {
            // A multi-byte sequence is checked and taken whole; a length of 0 is treated as
            // malformed. This happens with a null out as well, so skipped strings are held to the
            // same rule.
            const std::size_t len = utf8_sequence_length(src_, pos_);
            if (len == 0) return std::unexpected(error("invalid UTF-8 in string"));
            if (out) out->append(src_.data() + pos_, len);
            pos_ += len;
            continue;
        }
        // Escape.
        const std::size_t esc = pos_;
        ++pos_;
        if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
        const char e = src_[pos_++];
        char simple = 0;
        switch (e) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            // The cursor has already passed the escape letter, so the position steps back one to
            // point at it.
            default: return std::unexpected(error_at(pos_ - 1, "invalid escape"));
        }
        if (simple) {
            if (out) out->push_back(simple);
            continue;
        }
        // Reads exactly four hex digits and advances only past good ones, so an error points at
        // the first bad digit.
        auto hex4 = [&]() -> JsonResult<std::uint32_t> {
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
                if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
                const int h = hex_value(p[pos_]);
                if (h < 0) return std::unexpected(error("invalid escape"));
                v = v * 16 + static_cast<std::uint32_t>(h);
                ++pos_;
            }
            return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(std::move(cp.error()));
        std::uint32_t code = *cp;
        // A low surrogate is valid only as the second half of a pair, which is consumed further
        // down, so meeting one here means it has no partner. The error points at the backslash
        // that began the escape.
        if (code >= 0xDC00 && code <= 0xDFFF)
            return std::unexpected(error_at(esc, "lone trailing surrogate in hex escape"));
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= n || src_[pos_] != '\\' || src_[pos_ + 1] != 'u') {
                // Input that stops here, or right after a backslash, might have gone on to
                // complete the pair, so it is reported as cut off rather than as a lone surrogate.
                if (pos_ >= n || (src_[pos_] == '\\' && pos_ + 1 >= n))
                    return std::unexpected(error("EOF while parsing a string"));
                return std::unexpected(error_at(esc, "lone leading surrogate in hex escape"));
            }
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(std::move(low.error()));
            if (*low < 0xDC00 || *low > 0xDFFF)
                return std::unexpected(error_at(esc, "lone leading surrogate in hex escape"));
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out) append_utf8(*out, static_cast<char32_t>(code));
    }
}

// Checks the JSON number grammar without converting; text keeps the exact source characters, sign
// included. integral records the spelling, not the value, so 1.0 and 1e2 are not integral. The
// caller must have seen Token::Number, because src_[pos_] is read without a bounds check.
JsonResult<Number> Reader::scan_number() {
    const std::size_t start = pos_;
    const std::size_t n = src_.size();
    Number num;
    num.integral = true;
    auto digit_at = [&](std::size_t i) { return i < n && is_digit(static_cast<unsigned char>(src_[i])); };
    if (src_[pos_] == '-') {
        num.negative = true;
        ++pos_;
    }
    if (pos_ >= n) return std::unexpected(error("EOF while parsing a value"));
    if (src_[pos_] == '0') {
        ++pos_;
        // JSON forbids leading zeros: 012 fails here, with the error on the 1, while 0.5 and 0e1
        // go on below.
        if (digit_at(pos_)) return std::unexpected(error("invalid number"));
    } else if (digit_at(pos_)) {
        while (digit_at(pos_)) ++pos_;
    } else {
        return std::unexpected(error("invalid number"));
    }
    if (pos_ < n && src_[pos_] == '.') {
        num.integral = false;
        ++pos_;
        if (pos_ >= n) return std::unexpected(error("EOF while parsing a value"));
        if (!digit_at(pos_)) return std::unexpected(error("invalid number"));
        while (digit_at(pos_)) ++pos_;
    }
    if (pos_ < n && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
        num.integral = false;
        ++pos_;
        if (pos_ < n && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
        // Running out of input after the exponent mark or its sign is reported as an early end,
        // while "1ex" is an invalid number.
        if (pos_ >= n) return std::unexpected(error("EOF while parsing a value"));
        if (!digit_at(pos_)) return std::unexpected(error("invalid number"));
        while (digit_at(pos_)) ++pos_;
    }
    num.text = src_.substr(start, pos_ - start);
    return num;
}

// ---------------------------------------------------------------------------------------
// Reader: scalars

JsonError Reader::invalid_type(std::string_view expected) {
    // Builds the mismatch error by actually scanning the value, so a malformed token yields its
    // own syntax error instead of a type complaint. Scalars are consumed on the way and cannot be
    // read again afterwards; for arrays and objects the cursor stays on the opening bracket. The
    // error points at the start of the value.
    auto tok = peek();
    if (!tok) return std::move(tok.error());
    const std::size_t start = pos_;
    std::string found;
    switch (*tok) {
        case Token::Null:
            if (auto s = scan_literal("null"); !s) return std::move(s.error());
            found = "null";
            break;
        case Token::Bool: {
            const bool t = src_[pos_] == 't';
            if (auto s = scan_literal(t ? "true" : "false"); !s) return std::move(s.error());
            found = t ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Token::Number: {
            auto num = scan_number();
            if (!num) return std::move(num.error());
            auto text = number_found_text(*num);
            if (!text) return error_at(start, "number out of range");
            found = std::move(*text);
            break;
        }
        case Token::String: {
            std::string s;
            if (auto r = scan_string(&s); !r) return std::move(r.error());
            found = "string " + quote_text(s);
            break;
        }
        case Token::Array: found = "sequence"; break;
        case Token::Object: found = "map"; break;
    }
    return error_at(start, "invalid type: " + found + ", expected " + std::string(expected));
}

JsonResult<void> Reader::read_null() {
    auto tok = peek();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (*tok != Token::Null) return std::unexpected(invalid_type("null"));
    return scan_literal("null");
}

// Suits optional values: true means a null was consumed, false means another value is waiting and
// can be read by the next call. An error means there was no value to look at.
JsonResult<bool> Reader::take_null() {
    auto tok = peek();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (*tok != Token::Null) return false;
    if (auto s = scan_literal("null"); !s) return std::unexpected(std::move(s.error()));
    return true;
}

JsonResult<bool> Reader::read_bool(std::string_view expected) {
    auto tok = peek();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (*tok != Token::Bool) return std::unexpected(invalid_type(expected));
    const bool t = src_[pos_] == 't';
    if (auto s = scan_literal(t ? "true" : "false"); !s) return std::unexpected(std::move(s.error()));
    return t;
}

JsonResult<std::string> Reader::read_string(std::string_view expected) {
    auto tok = peek();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (*tok != Token::String) return std::unexpected(invalid_type(expected));
    std::string out;
    if (auto s = scan_string(&out); !s) return std::unexpected(std::move(s.error()));
    return out;
}

JsonResult<Number> Reader::read_number(std::string_view expected) {
    auto tok = peek();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (*tok != Token::Number) return std::unexpected(invalid_type(expected));
    return scan_number();
}

// Reads an unsigned integer of the given width. type_text replaces the default "u8"-style name in
// messages only; the range check goes by bits.
JsonResult<u128> Reader::read_unsigned(unsigned bits, std::string_view type_text) {
    std::string type = type_text.empty() ? "u" + std::to_string(bits) : std::string(type_text);
    auto tok = peek();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (*tok != Token::Number) return std::unexpected(invalid_type(type));
    const std::size_t start = pos_;
    auto num = scan_number();
    if (!num) return std::unexpected(std::move(num.error()));
    // For numbers that are not integers within u64: 1.5 read as 8 bits gives "invalid type:
    // floating point `1.5`, expected u8".
    auto found = [&]() -> JsonError {
        auto text = number_found_text(*num);
        if (!text) return error_at(start, "number out of range");
        return error_at(start, "invalid type: " + *text + ", expected " + type);
    };
    if (!num->integral) return std::unexpected(found());
    std::string_view mag = num->text;
    if (num->negative) mag.remove_prefix(1);
    u128 value = 0;
    const bool fits = digits_to_u128(mag, value);
    if (num->negative) {
        // -0 and values beyond i64 are described as floating point; the rest as integers.
        auto text = number_found_text(*num);
        if (!text) return std::unexpected(error_at(start, "number out of range"));
        // An integer of the wrong sign has the right type but a bad value: -5 gives "invalid
        // value: integer `-5`", while -0 gives "invalid type: floating point `-0.0`".
        const bool is_int = text->starts_with("integer");
        return std::unexpected(error_at(start, std::string(is_int ? "invalid value: " : "invalid type: ") + *text +
                                                   ", expected " + type));
    }
    // The full 128-bit range must be handled before the u64 limit below, which would refuse larger
    // values.
    if (bits >= 128) {
        if (!fits) return std::unexpected(error_at(start, "number out of range"));
        return value;
    }
    constexpr u128 u64max = std::numeric_limits<std::uint64_t>::max();
    if (!fits || value > u64max) return std::unexpected(found());
    // For 8 bits the limit is (1 << 8) - 1 = 255, so 256 is refused as an invalid value. Widths
    // from 64 up use the u64 maximum, already enforced above.
    const u128 max = bits >= 64 ? u64max : ((static_cast<u128>(1) << bits) - 1);
    if (value > max)
        return std::unexpected(error_at(start, "invalid value: integer `" + std::string(mag) + "`, expected " + type));
    return value;
}

// Returns the position of the match in names, so the caller's order of names gives the result its
// meaning. Matching is exact and case-sensitive. The unknown-variant error points at the opening
// quote and words its list for none, one, two or more names.
JsonResult<std::size_t> Reader::read_variant(std::string_view enum_name, std::span<const std::string_view> names) {
    auto tok = peek();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (*tok != Token::String) return std::unexpected(invalid_type("enum " + std::string(enum_name)));
    const std::size_t start = pos_;
    std::string s;
    if (auto r = scan_string(&s); !r) return std::unexpected(std::move(r.error()));
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return i;
    std::string msg = "unknown variant `" + s + "`, ";
    if (names.empty()) {
        msg += "there are no variants";
    } else if (names.size() == 1) {
        msg += "expected `" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        msg += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        msg += "expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) msg += ", ";
            msg += "`" + std::string(names[i]) + "`";
        }
    }
    return std::unexpected(error_at(start, std::move(msg)));
}

// ---------------------------------------------------------------------------------------
// Reader: containers

JsonResult<void> Reader::begin_array(std::string_view expected) {
    auto tok = peek();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (*tok != Token::Array) return std::unexpected(invalid_type(expected));
    ++pos_;
    // This entry stays on the stack until next_element returns false or end_array succeeds, so one
    // of them has to finish the array before the enclosing container is stepped again.
    open_.push_back(kFirst);
    return {};
}

// Call only with an array open, since open_.back() needs an entry. True means the cursor is before
// an element that the caller must now read; false means the bracket is consumed and the entry
// popped, so a further call would act on the enclosing container.
JsonResult<bool> Reader::next_element() {
    skip_whitespace();
    std::uint8_t& top = open_.back();
    if (pos_ >= src_.size()) return std::unexpected(error("EOF while parsing a list"));
    const char c = src_[pos_];
    if (c == ']') {
        ++pos_;
        open_.pop_back();
        return false;
    }
    // The first element needs no comma. For "[,1]" this still returns true, and the comma is
    // refused by the peek of the following read.
    if (top & kFirst) {
        top &= static_cast<std::uint8_t>(~kFirst);
        return true;
    }
    if (c != ',') return std::unexpected(error("expected `,` or `]`"));
    ++pos_;
    skip_whitespace();
    // Checked here so that "[1,]" is named as a trailing comma; otherwise the next read would fail
    // on the bracket with "expected value".
    if (pos_ < src_.size() && src_[pos_] == ']') return std::unexpected(error("trailing comma"));
    return true;
}

// For callers that expect the array to stop at this point, such as after a fixed number of
// elements. It consumes the closing bracket, or fails on anything else without reading the surplus
// elements.
JsonResult<void> Reader::end_array() {
    skip_whitespace();
    if (pos_ >= src_.size()) return std::unexpected(error("EOF while parsing a list"));
    const char c = src_[pos_];
    if (c == ']') {
        ++pos_;
        open_.pop_back();
        return {};
    }
    // With no element taken yet no comma is due, so whatever stands here is itself the surplus.
    if (open_.back() & kFirst) return std::unexpected(error("trailing characters"));
    if (c != ',') return std::unexpected(error("expected `,` or `]`"));
    ++pos_;
    skip_whitespace();
    if (pos_ < src_.size() && src_[pos_] == ']') return std::unexpected(error("trailing comma"));
    return std::unexpected(error("trailing characters"));
}

JsonResult<void> Reader::begin_object(std::string_view expected) {
    auto tok = peek();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (*tok != Token::Object) return std::unexpected(invalid_type(expected));
    ++pos_;
    open_.push_back(kObject | kFirst);
    return {};
}

// Shared by next_key and skip_value; leaves the cursor just after the colon, ready for a value. A
// null out checks the key without storing it.
JsonResult<void> Reader::key_and_colon(std::string* out) {
    skip_whitespace();
    if (pos_ >= src_.size()) return std::unexpected(error("EOF while parsing an object"));
    if (src_[pos_] != '"') return std::unexpected(error("key must be a string"));
    // Noted before scanning, because afterwards the cursor is past the key and read_value_at needs
    // the key's own position.
    key_offset_ = pos_;
    if (auto s = scan_string(out); !s) return s;
    skip_whitespace();
    if (pos_ >= src_.size()) return std::unexpected(error("EOF while parsing an object"));
    if (src_[pos_] != ':') return std::unexpected(error("expected `:`"));
    ++pos_;
    return {};
}

// An empty optional means the object has closed and its entry is popped, which keeps it distinct
// from the valid key "". After a key the caller must read or skip its value before calling again.
// Duplicate keys are returned as they come.
JsonResult<std::optional<std::string>> Reader::next_key() {
    skip_whitespace();
    std::uint8_t& top = open_.back();
    if (pos_ >= src_.size()) return std::unexpected(error("EOF while parsing an object"));
    const char c = src_[pos_];
    if (c == '}') {
        ++pos_;
        open_.pop_back();
        return std::optional<std::string>{};
    }
    if (top & kFirst) {
        top &= static_cast<std::uint8_t>(~kFirst);
    } else {
        if (c != ',') return std::unexpected(error("expected `,` or `}`"));
        ++pos_;
        skip_whitespace();
        if (pos_ < src_.size() && src_[pos_] == '}') return std::unexpected(error("trailing comma"));
    }
    std::string key;
    if (auto s = key_and_colon(&key); !s) return std::unexpected(std::move(s.error()));
    return std::optional<std::string>{std::move(key)};
}

// ---------------------------------------------------------------------------------------
// Reader: any value

JsonResult<void> Reader::skip_value() {
    // One byte per open container: '[' or '{'. No recursion.
    std::vector<char> stack;
    // The outer loop expects a value, the inner one handles what follows it. For [1,{"a":2}] the
    // '[' is pushed, 1 is scanned, the comma returns to the outer loop, '{' is pushed after its
    // key, 2 is scanned, then both brackets pop and the empty stack ends the call. open_ is not
    // touched, so an enclosing array or object continues normally.
    for (;;) {
        // A value is expected here.
        auto tok = peek();
        if (!tok) return std::unexpected(std::move(tok.error()));
        switch (*tok) {
            case Token::Null:
                if (auto s = scan_literal("null"); !s) return s;
                break;
            case Token::Bool:
                if (auto s = scan_literal(src_[pos_] == 't' ? "true" : "false"); !s) return s;
                break;
            case Token::Number:
                if (auto s = scan_number(); !s) return std::unexpected(std::move(s.error()));
                break;
            case Token::String:
                if (auto s = scan_string(nullptr); !s) return s;
                break;
            case Token::Array:
                ++pos_;
                skip_whitespace();
                // An empty container is a complete value and goes straight to the inner loop;
                // going round again would make peek reject the closing bracket.
                if (pos_ < src_.size() && src_[pos_] == ']') {
                    ++pos_;
                    break;
                }
                if (pos_ >= src_.size()) return std::unexpected(error("EOF while parsing a list"));
                stack.push_back('[');
                continue;
            case Token::Object:
                ++pos_;
                skip_whitespace();
                if (pos_ < src_.size() && src_[pos_] == '}') {
                    ++pos_;
                    break;
                }
                // The first key is consumed here so that the next round starts at a value, as it
                // does for an array. Later keys are taken after their comma below.
                if (auto s = key_and_colon(nullptr); !s) return s;
                stack.push_back('{');
                continue;
        }
        // After a value: close containers or move to the next element.
        for (;;) {
            if (stack.empty()) return {};
            skip_whitespace();
            const bool in_object = stack.back() == '{';
            if (pos_ >= src_.size())
                return std::unexpected(error(in_object ? "EOF while parsing an object" : "EOF while parsing a list"));
            const char c = src_[pos_];
            if (c == (in_object ? '}' : ']')) {
                ++pos_;
                stack.pop_back();
                continue;
            }
            if (c != ',') return std::unexpected(error(in_object ? "expected `,` or `}`" : "expected `,` or `]`"));
            ++pos_;
            skip_whitespace();
            if (pos_ < src_.size() && src_[pos_] == (in_object ? '}' : ']'))
                return std::unexpected(error("trailing comma"));
            if (in_object) {
                if (auto s = key_and_colon(nullptr); !s) return s;
            }
            break;
        }
    }
}

JsonResult<Value> Reader::read_value_at(std::size_t depth) {
    auto tok = peek();
    if (!tok) return std::unexpected(std::move(tok.error()));
    Value v;
    std::size_t col = 0;
    // Taken before scanning, while the cursor is still on the value's first byte.
    v.line = line_of(pos_, &col);
    v.column = col;
    switch (*tok) {
        case Token::Null:
            v.kind = Value::Kind::Null;
            if (auto s = scan_literal("null"); !s) return std::unexpected(std::move(s.error()));
            return v;
        case Token::Bool:
            v.kind = Value::Kind::Bool;
            v.boolean = src_[pos_] == 't';
            if (auto s = scan_literal(v.boolean ? "true" : "false"); !s) return std::unexpected(std::move(s.error()));
            return v;
        case Token::Number: {
            v.kind = Value::Kind::Number;
            auto num = scan_number();
            if (!num) return std::unexpected(std::move(num.error()));
            // The source spelling is kept, so 1.50 or a very long integer is written back by the
            // Writer exactly as it was read.
            v.text = std::string(num->text);
            return v;
        }
        case Token::String:
            v.kind = Value::Kind::String;
            if (auto s = scan_string(&v.text); !s) return std::unexpected(std::move(s.error()));
            return v;
        case Token::Array: {
            // This function calls itself for nested values, so the limit bounds the use of the
            // call stack. The outermost container has depth 0, which allows max_depth nested
            // containers; scalars are not limited.
            if (depth >= max_depth) return std::unexpected(error("recursion limit exceeded"));
            v.kind = Value::Kind::Array;
            if (auto s = begin_array(); !s) return std::unexpected(std::move(s.error()));
            for (;;) {
                auto more = next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return v;
                auto e = read_value_at(depth + 1);
                if (!e) return e;
                v.elements.push_back(std::move(*e));
            }
        }
        case Token::Object: {
            if (depth >= max_depth) return std::unexpected(error("recursion limit exceeded"));
            v.kind = Value::Kind::Object;
            if (auto s = begin_object(); !s) return std::unexpected(std::move(s.error()));
            for (;;) {
                auto key = next_key();
                if (!key) return std::unexpected(std::move(key.error()));
                if (!*key) return v;
                Member m;
                m.key = std::move(**key);
                // Must come before the value is read: an object nested in it would overwrite
                // key_offset_. It also keeps the offsets given to line_of rising, so it need not
                // count again from the start.
                m.line = line_of(key_offset_, &m.column);
                auto e = read_value_at(depth + 1);
                if (!e) return std::unexpected(std::move(e.error()));
                m.value = std::move(*e);
                // Members are appended without looking for duplicates; first() and last() depend
                // on this source order.
                v.members.push_back(std::move(m));
            }
        }
    }
    return v;
}

JsonResult<Value> Reader::read_value() { return read_value_at(0); }

// Accepts exactly one value with optional whitespace around it, so "1 2" fails in finish even
// though the 1 was read correctly.
JsonResult<Value> parse_value(std::string_view bytes) {
    Reader r(bytes);
    auto v = r.read_value();
    if (!v) return v;
    if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
    return v;
}

// ---------------------------------------------------------------------------------------
// Codecs

JsonResult<void> Codec<bool>::read(Reader& r, bool& out) {
    // The target is assigned only after a successful read, so a failure leaves its earlier value
    // in place. The other codecs here do the same.
    auto v = r.read_bool();
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
}

JsonResult<void> Codec<std::string>::read(Reader& r, std::string& out) {
    auto v = r.read_string();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
}

JsonResult<void> Codec<std::filesystem::path>::read(Reader& r, std::filesystem::path& out) {
    auto v = r.read_string(expected());
    if (!v) return std::unexpected(std::move(v.error()));
    // Paths travel as UTF-8 text.
    out = path_from_utf8(*v);
    return {};
}

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& v) {
    // A Windows path holding an unpaired surrogate has no UTF-8 form: it is refused like
    // a Linux path that is not valid UTF-8.
    std::string text;
    try {
        const std::u8string u8 = v.u8string();
        text.assign(u8.begin(), u8.end());
    } catch (const std::filesystem::filesystem_error&) {
        text = "\xFF";
    }
    w.string(text, "path contains invalid UTF-8 characters");
}

JsonResult<void> Codec<Value>::read(Reader& r, Value& out) {
    auto v = r.read_value();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
}

namespace detail {
std::string struct_text(std::string_view name) { return "struct " + std::string(name); }
std::string length_text(std::string_view name, std::size_t fields) {
    return "struct " + std::string(name) + " with " + std::to_string(fields) + " elements";
}
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
    // The indent is two spaces per open container, taken from the current stack size. The end
    // methods therefore pop first, which lines the closing bracket up with the parent.
    if (style_ != Style::Pretty) return;
    out_.push_back('\n');
    out_.append(has_value_.size() * 2, ' ');
}

// Runs ahead of each value and decides on the separator. Directly after a key there is none, at
// top level there is none, and inside an array a comma comes before all but the first element. For
// [1,2] the flag is false at 1 and true at 2.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_value_.empty()) return;
    if (has_value_.back()) out_.push_back(',');
    has_value_.back() = true;
    newline_indent();
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::unsigned_int(u128 value) {
    before_value();
    out_ += u128_to_string(value);
}

// The text goes out unchecked, so the caller must pass a valid JSON number.
void Writer::raw_number(std::string_view text) {
    before_value();
    out_ += text;
}

void Writer::string(std::string_view text, std::string_view invalid_message) {
    before_value();
    // Writing carries on after bad UTF-8, since the recorded failure makes finish drop the output.
    // Line and column are 0 because there is no source position to give.
    if (!is_valid_utf8(text))
        fail(JsonError{invalid_message.empty() ? std::string("string contains invalid UTF-8 characters")
                                               : std::string(invalid_message),
                       0, 0});
    out_.push_back('"');
    static const char hex[] = "0123456789abcdef";
    // Start of the bytes not yet copied. They are appended in one piece when an escape is needed,
    // and the rest after the loop. Bytes from 0x80 up and 0x7F are written as they are.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\f': esc = "\\f"; break;
            case '\r': esc = "\\r"; break;
            default: break;
        }
        if (!esc && c >= 0x20) continue;
        out_.append(text.data() + run, i - run);
        run = i + 1;
        if (esc) {
            out_ += esc;
        } else {
            out_ += "\\u00";
            out_.push_back(hex[c >> 4]);
            out_.push_back(hex[c & 0xF]);
        }
    }
    out_.append(text.data() + run, text.size() - run);
    out_.push_back('"');
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    has_value_.push_back(false);
}

// Needs an open object, and exactly one value must follow. The comma is placed here rather than in
// before_value, because the flag set below makes that function skip its separator.
void Writer::key(std::string_view name) {
    if (has_value_.back()) out_.push_back(',');
    has_value_.back() = true;
    newline_indent();
    after_key_ = true;  // so that string() adds no separator for the key itself
    string(name);
    out_ += style_ == Style::Pretty ? ": " : ":";
    // Writing the key through string() cleared the flag, so it is set again for the value;
    // otherwise a comma would follow the colon.
    after_key_ = true;
}

void Writer::end_object() {
    const bool had = has_value_.back();
    has_value_.pop_back();
    // An object without members stays "{}" even in the Pretty style.
    if (had) newline_indent();
    out_.push_back('}');
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    has_value_.push_back(false);
}

void Writer::end_array() {
    const bool had = has_value_.back();
    has_value_.pop_back();
    if (had) newline_indent();
    out_.push_back(']');
}

// Writes a tree by calling itself for nested values, so stack use grows with the depth of the
// tree. Members go out in stored order, duplicates included.
void Writer::value(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: null(); return;
        case Value::Kind::Bool: boolean(v.boolean); return;
        case Value::Kind::Number: raw_number(v.text); return;
        case Value::Kind::String: string(v.text); return;
        case Value::Kind::Array:
            begin_array();
            for (const auto& e : v.elements) value(e);
            end_array();
            return;
        case Value::Kind::Object:
            begin_object();
            for (const auto& m : v.members) {
                key(m.key);
                value(m.value);
            }
            end_object();
            return;
    }
}

void Writer::fail(JsonError e) {
    // The first failure is kept, so later ones cannot hide the original cause.
    if (!failure_) failure_ = std::move(e);
}

// The one place where a recorded failure comes to light, so the result has to be checked. It moves
// the text or the error out, which is why it is called on an rvalue and the Writer is spent
// afterwards.
JsonResult<std::string> Writer::finish() && {
    if (failure_) return std::unexpected(std::move(*failure_));
    return std::move(out_);
}

}  // namespace cvh::json
