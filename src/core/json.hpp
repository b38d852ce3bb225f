#pragma once
// Strict JSON for the launcher's own records (state.json, the manifest, the signed
// indexes, the guard files): RFC 8259 over UTF-8 bytes, no byte-order mark, nothing but
// white space after the top-level value, and every failure a JsonError with its line and
// column (both from 1; the column counts bytes).
//
// Three layers:
//   Reader  - a pull reader over the bytes: tokens, scalars, containers, iterative
//             skipping of any value (no depth limit, no recursion), a small DOM (Value).
//   Codec   - typed reading and writing: bool, unsigned integers of a fixed width (u8 to
//             u128), std::string, std::filesystem::path, std::optional (null = none),
//             std::vector (a sequence), std::map<std::string, T> (a map; a repeated name
//             keeps the later value), Value, and records.
//   Writer  - the pretty form of state.json (two-space indent, "{}" and "[]" when empty, no
//             line break at the end) or a compact form.
//
// A record declares its fields in order with a free function found by argument-dependent
// lookup, next to the struct:
//
//   struct ServerInfo { std::string host; std::uint16_t connect_port = 0; ... };
//   inline auto json_record(std::type_identity<ServerInfo>) {
//       return json::record<ServerInfo>("ServerInfo",
//           json::required("host", &ServerInfo::host),
//           json::required("connectPort", &ServerInfo::connect_port), ...);
//   }
//   JsonResult<ServerInfo> info = json::parse<ServerInfo>(bytes);
//
// A record is read from an object (keys matched exactly; unknown keys skipped, their value
// still validated; a known key twice is "duplicate field `k`"; a required key missing is
// "missing field `k`", reported at the closing brace in declaration order; a missing
// optional key keeps the member's value of a default-constructed record) or from an array
// of its values in field order ("invalid length N, expected struct X with K elements" when
// it ends before a required field; "trailing characters" when it holds more values than
// the record has fields). Null is accepted only by std::optional members. Reading stops at
// the first fault in input order, so the message names the earliest fault in the text.
// A custom type gets a specialisation of json::Codec<T> (see Codec below).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace cvh {

using u128 = unsigned __int128;

template <class T>
using JsonResult = std::expected<T, JsonError>;

namespace json {

// ---------------------------------------------------------------------------------------
// Helpers

// Plain decimal digits.
std::string u128_to_string(u128 value);

// ---------------------------------------------------------------------------------------
// DOM: members in input order, duplicates kept, numbers as their raw text.

struct Member;

struct Value {
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;          // Bool
    std::string text;              // String: the unescaped text; Number: the raw text as written
    std::vector<Value> elements;   // Array
    std::vector<Member> members;   // Object, in input order, repeated names kept
    std::size_t line = 0;          // where the value begins (from 1; 0 for a built value)
    std::size_t column = 0;

    bool is_null() const { return kind == Kind::Null; }
    bool is_bool() const { return kind == Kind::Bool; }
    bool is_number() const { return kind == Kind::Number; }
    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }
    // First / last member with exactly this name; nullptr when there is none or this is
    // not an object.
    const Value* first(std::string_view key) const;
    const Value* last(std::string_view key) const;
    // Number without sign, fraction or exponent that fits 64 bits.
    std::optional<std::uint64_t> as_u64() const;

    bool operator==(const Value& other) const;  // ignores line and column
};

struct Member {
    std::string key;
    std::size_t line = 0;  // where the key begins
    std::size_t column = 0;
    Value value;
    bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

// ---------------------------------------------------------------------------------------
// Reader

enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Number {
    std::string_view text;  // as written, e.g. "-12.5e3"
    bool negative = false;
    bool integral = false;  // no fraction, no exponent
};

class Reader {
public:
    explicit Reader(std::string_view bytes) noexcept : src_(bytes) {}

    // --- position and errors
    std::size_t offset() const noexcept { return pos_; }
    // The error at the current position / at an earlier byte offset.
    JsonError error(std::string message) const;
    JsonError error_at(std::size_t offset, std::string message) const;

    // --- white space and the document's end
    void skip_whitespace() noexcept;
    bool at_end() noexcept;  // after white space
    // Only white space may follow; anything else is "trailing characters".
    JsonResult<void> finish();

    // --- what comes next (skips white space). End of input: "EOF while parsing a value";
    // a byte that cannot begin a value (a byte-order mark too): "expected value".
    JsonResult<Token> peek();

    // --- scalars. Each skips white space first; a value of another kind fails with
    // invalid_type(expected) ("invalid type: {found}, expected {expected}").
    JsonResult<void> read_null();
    JsonResult<bool> read_bool(std::string_view expected = "a boolean");
    JsonResult<std::string> read_string(std::string_view expected = "a string");
    JsonResult<Number> read_number(std::string_view expected = "a number");
    // Reads an unsigned integer of `bits` width (8, 16, 32, 64 or 128). Refuses a fraction
    // or exponent (5.0, 1e3: invalid type, floating point), a negative number (-0 too), and
    // a value beyond the width ("invalid value: integer `65536`, expected u16"; beyond
    // 2^64 - 1 for u8 to u64 it is a floating point; beyond 2^128 - 1 "number out of range").
    // `type_text` defaults to "u{bits}".
    JsonResult<u128> read_unsigned(unsigned bits, std::string_view type_text = {});
    // True (and consumed) when a null comes next; false when another value comes next.
    JsonResult<bool> take_null();

    // --- arrays: begin_array consumes "[" (another value: invalid_type(expected)); then
    // next_element() answers true while another element follows (commas handled: "trailing
    // comma", "expected `,` or `]`", "EOF while parsing a list") and false once "]" has been
    // consumed. end_array() instead requires the array to close now: a further element is
    // "trailing characters". Calls nest; each open container is one byte of state.
    JsonResult<void> begin_array(std::string_view expected = "a sequence");
    JsonResult<bool> next_element();
    JsonResult<void> end_array();

    // --- objects: begin_object consumes "{"; next_key() reads the next member name and its
    // ":" (nullopt once "}" has been consumed; "key must be a string", "expected `:`",
    // "trailing comma", "expected `,` or `}`", "EOF while parsing an object").
    // key_offset() is where the last key read began.
    JsonResult<void> begin_object(std::string_view expected = "a map");
    JsonResult<std::optional<std::string>> next_key();
    std::size_t key_offset() const noexcept { return key_offset_; }

    // --- any value
    // Validates and skips one value of any depth without recursion.
    JsonResult<void> skip_value();
    // Reads one value into the DOM; nesting deeper than max_depth fails with
    // "recursion limit exceeded".
    static constexpr std::size_t max_depth = 512;
    JsonResult<Value> read_value();
    // The "invalid type: {found}, expected {expected}" error for the value that comes next,
    // positioned where it begins. A scalar is read to describe it (so a malformed one gives
    // its own syntax error instead); an array is "sequence", an object "map".
    JsonError invalid_type(std::string_view expected);
    // "unknown variant `x`, expected `a` or `b`" and the like, for string enums.
    // Reads a string and answers the index of the matching name.
    JsonResult<std::size_t> read_variant(std::string_view enum_name, std::span<const std::string_view> names);

private:
    JsonResult<void> scan_string(std::string* out);
    JsonResult<Number> scan_number();
    JsonResult<void> scan_literal(std::string_view word);
    JsonResult<void> value_separator(bool& first, char close, bool& closed);
    JsonResult<void> key_and_colon(std::string* out);
    JsonResult<Value> read_value_at(std::size_t depth);
    std::size_t line_of(std::size_t offset, std::size_t* column) const;

    std::string_view src_;
    std::size_t pos_ = 0;
    std::size_t key_offset_ = 0;
    std::vector<std::uint8_t> open_;  // per open container: bit0 = '{', bit1 = first element pending
    // The last position line_of worked out: positions are asked for in reading order, so
    // counting lines on from here keeps a whole read linear.
    mutable std::size_t mark_offset_ = 0;
    mutable std::size_t mark_line_ = 1;
    mutable std::size_t mark_line_start_ = 0;
};

// How a number is named in a type error: "integer `42`", "integer `-1`",
// "floating point `5.0`".
std::string describe_number(const Number& n);

// ---------------------------------------------------------------------------------------
// Writer

enum class Style : std::uint8_t { Pretty, Compact };

class Writer {
public:
    explicit Writer(Style style = Style::Pretty) : style_(style) {}

    void null();
    void boolean(bool value);
    void unsigned_int(u128 value);
    void raw_number(std::string_view text);  // a number's raw text, as kept in Value
    // Escapes \" \\ \b \t \n \f \r, other controls as \u00xx (lower-case hex); everything
    // else as its bytes. Text that is not valid UTF-8 makes the writer fail with
    // `invalid_message` ("string contains invalid UTF-8 characters" unless given).
    void string(std::string_view text, std::string_view invalid_message = {});
    void begin_object();
    void key(std::string_view name);  // then exactly one value
    void end_object();
    void begin_array();
    void end_array();
    void value(const Value& v);
    // Keeps the first failure; later output is still produced but finish() reports it.
    void fail(JsonError e);
    bool failed() const { return failure_.has_value(); }
    // The text, or the first failure.
    JsonResult<std::string> finish() &&;

private:
    void before_value();
    void newline_indent();
    Style style_;
    std::string out_;
    std::vector<bool> has_value_;  // per open container
    bool after_key_ = false;
    std::optional<JsonError> failure_;
};

// ---------------------------------------------------------------------------------------
// Codec: how a type is read and written. A specialisation provides
//   static std::string expected();                        // the expected-type text
//   static JsonResult<void> read(Reader&, T& out);       // one value at the reader's position
//   static void write(Writer&, const T&);                 // optional: only needed for writing

template <class T, class Enable = void>
struct Codec;

template <class T>
JsonResult<void> read_into(Reader& r, T& out) {
    return Codec<T>::read(r, out);
}
template <class T>
JsonResult<T> read(Reader& r) {
    T out{};
    if (auto s = Codec<T>::read(r, out); !s) return std::unexpected(std::move(s.error()));
    return out;
}
// One whole document: the value, then only white space.
template <class T>
JsonResult<T> parse(std::string_view bytes) {
    Reader r(bytes);
    auto v = read<T>(r);
    if (!v) return v;
    if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
    return v;
}
JsonResult<Value> parse_value(std::string_view bytes);

template <class T>
void write(Writer& w, const T& value) {
    Codec<T>::write(w, value);
}
template <class T>
JsonResult<std::string> to_text(const T& value, Style style = Style::Pretty) {
    Writer w(style);
    Codec<T>::write(w, value);
    return std::move(w).finish();
}

template <>
struct Codec<bool> {
    static std::string expected() { return "a boolean"; }
    static JsonResult<void> read(Reader& r, bool& out);
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
inline constexpr bool is_fixed_unsigned_v =
    (std::is_same_v<T, u128> ||
     (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
      !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
      !std::is_same_v<T, wchar_t>));

template <class T>
struct Codec<T, std::enable_if_t<is_fixed_unsigned_v<T>>> {
    static constexpr unsigned bits = sizeof(T) * 8;
    static std::string expected() { return "u" + std::to_string(bits); }
    static JsonResult<void> read(Reader& r, T& out) {
        auto v = r.read_unsigned(bits);
        if (!v) return std::unexpected(std::move(v.error()));
        out = static_cast<T>(*v);
        return {};
    }
    static void write(Writer& w, T v) { w.unsigned_int(static_cast<u128>(v)); }
};

template <>
struct Codec<std::string> {
    static std::string expected() { return "a string"; }
    static JsonResult<void> read(Reader& r, std::string& out);
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

// A path is its UTF-8 text; writing a path whose text is not valid UTF-8 fails with
// "path contains invalid UTF-8 characters".
template <>
struct Codec<std::filesystem::path> {
    static std::string expected() { return "path string"; }
    static JsonResult<void> read(Reader& r, std::filesystem::path& out);
    static void write(Writer& w, const std::filesystem::path& v);
};

template <>
struct Codec<Value> {
    static std::string expected() { return "any valid JSON value"; }
    static JsonResult<void> read(Reader& r, Value& out);
    static void write(Writer& w, const Value& v) { w.value(v); }
};

// null gives none; anything else is read as T (and fails with T's expected text).
template <class T>
struct Codec<std::optional<T>> {
    static std::string expected() { return Codec<T>::expected(); }
    static JsonResult<void> read(Reader& r, std::optional<T>& out) {
        auto null = r.take_null();
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) {
            out.reset();
            return {};
        }
        T v{};
        if (auto s = Codec<T>::read(r, v); !s) return s;
        out = std::move(v);
        return {};
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::string expected() { return "a sequence"; }
    static JsonResult<void> read(Reader& r, std::vector<T>& out) {
        out.clear();
        if (auto s = r.begin_array(); !s) return s;
        for (;;) {
            auto more = r.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            T v{};
            if (auto s = Codec<T>::read(r, v); !s) return s;
            out.push_back(std::move(v));
        }
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
};

// Names are taken as they stand; a repeated name keeps the later value. Written in the
// map's order (ascending byte order for std::string keys).
template <class T, class Cmp>
struct Codec<std::map<std::string, T, Cmp>> {
    static std::string expected() { return "a map"; }
    static JsonResult<void> read(Reader& r, std::map<std::string, T, Cmp>& out) {
        out.clear();
        if (auto s = r.begin_object(); !s) return s;
        for (;;) {
            auto key = r.next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) return {};
            T v{};
            if (auto s = Codec<T>::read(r, v); !s) return s;
            out.insert_or_assign(std::move(**key), std::move(v));
        }
    }
    static void write(Writer& w, const std::map<std::string, T, Cmp>& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(k);
            Codec<T>::write(w, v);
        }
        w.end_object();
    }
};

// ---------------------------------------------------------------------------------------
// Records

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    bool required;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
    return {key, member, true};
}
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
    return {key, member, false};
}

template <class R, class... Ms>
struct Record {
    std::string_view name;  // "ServerInfo": expected text "struct ServerInfo"
    std::tuple<Field<R, Ms>...> fields;
    static constexpr std::size_t size = sizeof...(Ms);
};

template <class R, class... Ms>
constexpr Record<R, Ms...> record(std::string_view name, Field<R, Ms>... fields) {
    return {name, std::tuple<Field<R, Ms>...>{fields...}};
}

template <class T>
concept HasRecord = requires { json_record(std::type_identity<T>{}); };

namespace detail {
template <class Tuple, class F>
constexpr void for_each_field(const Tuple& t, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}
std::string struct_text(std::string_view name);
std::string length_text(std::string_view name, std::size_t fields);
}  // namespace detail

// Reads one record value (object or array form) into `out`, which is first reset to a
// default-constructed record.
template <class R, class... Ms>
JsonResult<void> read_record(Reader& r, const Record<R, Ms...>& rec, R& out) {
    constexpr std::size_t n = sizeof...(Ms);
    out = R{};
    auto tok = r.peek();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (*tok == Token::Object) {
        if (auto s = r.begin_object(); !s) return s;
        bool seen[n > 0 ? n : 1] = {};
        for (;;) {
            auto key = r.next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            const std::string& k = **key;
            bool matched = false;
            JsonResult<void> status;
            detail::for_each_field(rec.fields, [&](auto index, const auto& f) {
                if (matched || f.key != k) return;
                matched = true;
                if (seen[index]) {
                    status = std::unexpected(r.error_at(r.key_offset(), "duplicate field `" + k + "`"));
                    return;
                }
                seen[index] = true;
                using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                status = Codec<M>::read(r, out.*(f.member));
            });
            if (!status) return status;
            if (!matched) {
                if (auto s = r.skip_value(); !s) return s;
            }
        }
        // The closing brace has been consumed; missing required fields in declaration order.
        const std::size_t close = r.offset() - 1;
        JsonResult<void> status;
        detail::for_each_field(rec.fields, [&](auto index, const auto& f) {
            if (status && f.required && !seen[index])
                status = std::unexpected(r.error_at(close, "missing field `" + std::string(f.key) + "`"));
        });
        return status;
    }
    if (*tok == Token::Array) {
        if (auto s = r.begin_array(); !s) return s;
        std::size_t read_count = 0;
        bool closed = false;
        JsonResult<void> status;
        detail::for_each_field(rec.fields, [&](auto index, const auto& f) {
            (void)index;
            if (!status) return;
            if (closed) {
                if (f.required)
                    status = std::unexpected(r.error(
                        "invalid length " + std::to_string(read_count) + ", expected " + detail::length_text(rec.name, n)));
                return;
            }
            auto more = r.next_element();
            if (!more) {
                status = std::unexpected(std::move(more.error()));
                return;
            }
            if (!*more) {
                closed = true;
                if (f.required)
                    status = std::unexpected(r.error(
                        "invalid length " + std::to_string(read_count) + ", expected " + detail::length_text(rec.name, n)));
                return;
            }
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            status = Codec<M>::read(r, out.*(f.member));
            if (status) ++read_count;
        });
        if (!status) return status;
        if (!closed) return r.end_array();
        return {};
    }
    return std::unexpected(r.invalid_type(detail::struct_text(rec.name)));
}

// Writes every field in declaration order (an empty optional as null).
template <class R, class... Ms>
void write_record(Writer& w, const Record<R, Ms...>& rec, const R& value) {
    w.begin_object();
    detail::for_each_field(rec.fields, [&](auto, const auto& f) {
        w.key(f.key);
        using M = std::remove_cvref_t<decltype(value.*(f.member))>;
        Codec<M>::write(w, value.*(f.member));
    });
    w.end_object();
}

template <HasRecord T>
struct Codec<T> {
    static std::string expected() { return detail::struct_text(json_record(std::type_identity<T>{}).name); }
    static JsonResult<void> read(Reader& r, T& out) { return read_record(r, json_record(std::type_identity<T>{}), out); }
    static void write(Writer& w, const T& v) { write_record(w, json_record(std::type_identity<T>{}), v); }
};

}  // namespace json
}  // namespace cvh
