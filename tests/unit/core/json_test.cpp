/*
 * Pins down how the JSON layer behaves from the outside: which texts it accepts, the exact wording
 * and position of its errors, and the bytes it writes. Small record types in jt describe their
 * fields through json_record, and a Codec specialization covers an enum; json::parse and
 * json::to_text then work from those descriptions. Other tests go below that level, to the DOM
 * from parse_value, or to Reader and Writer directly. Error texts are compared in full, so a
 * reworded message or a position one byte off fails here. The fixtures' names, field order and
 * defaults are part of the expected strings and must change together with them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace jt {

// Comparing whole records relies on the defaulted operator==. Tests give the two ports different
// values, such as 1 and 2, so that swapped fields would show.
struct Port {
    std::string host;
    std::uint16_t connect_port = 0;
    std::uint16_t query_port = 0;
    bool operator==(const Port&) const = default;
};
// Takes std::type_identity<Port> only as a tag. Because Port is a template argument of that type,
// an unqualified call finds this function in jt by argument-dependent lookup, so it has to stay in
// the namespace of its record.
inline auto json_record(std::type_identity<Port>) {
    using namespace cvh::json;
    // The order here is also the order of the array form: ["h",1,2] gives host h, connect_port 1
    // and query_port 2. All three are required, so ["h",1] fails with "invalid length 2, expected
    // struct Port with 3 elements".
    return record<Port>("Port", required("host", &Port::host), required("connect_port", &Port::connect_port),
                        required("query_port", &Port::query_port));
}

// Has one member for each kind of value the reader table needs: integers, a nullable string, a
// bool, a list, a map, a nested record and a 128-bit number. The defaults matter, since tests
// compare a sparsely filled Doc with a fresh one.
struct Doc {
    std::uint64_t build = 0;                       // required
    std::optional<std::string> name;               // nullable
    bool flag = false;                             // plain bool
    std::vector<std::string> list;
    std::map<std::string, std::string> map;
    std::optional<Port> port;
    cvh::u128 big = 0;
    // A default other than zero tells "kept its default" apart from "was set to zero".
    std::uint32_t small = 7;                       // keeps its default when missing
    bool operator==(const Doc&) const = default;
};
inline auto json_record(std::type_identity<Doc>) {
    using namespace cvh::json;
    // Only build is required, so {"build":1} and [1] both parse, while {} reports a missing field
    // and [] an invalid length. The writer puts the fields out in this same order. Adding a field
    // changes the "with 8 elements" text and the columns of the too-long array cases.
    return record<Doc>("Doc", required("build", &Doc::build), optional("name", &Doc::name),
                       optional("flag", &Doc::flag), optional("list", &Doc::list), optional("map", &Doc::map),
                       optional("port", &Doc::port), optional("big", &Doc::big), optional("small", &Doc::small));
}

// One member for each unsigned width, to test the limits of each.
struct Wide {
    std::uint8_t a = 0;
    std::uint16_t b = 0;
    std::uint32_t c = 0;
    std::uint64_t d = 0;
    cvh::u128 e = 0;
};
inline auto json_record(std::type_identity<Wide>) {
    using namespace cvh::json;
    // All fields are optional, so a case can name just the one it tests. With one-letter keys the
    // value starts at column 6, which is why that column recurs in the errors of the Widths test.
    return record<Wide>("Wide", optional("a", &Wide::a), optional("b", &Wide::b), optional("c", &Wide::c),
                        optional("d", &Wide::d), optional("e", &Wide::e));
}

// The enumerators' values serve as indexes into Codec<jt::Ext>::names, so Png must stay 0 and Jpg
// 1 as long as that array starts with png, jpg.
enum class Ext { Png, Jpg };
struct Page {
    Ext ext = Ext::Png;
    std::vector<Port> ports;
};
inline auto json_record(std::type_identity<Page>) {
    using namespace cvh::json;
    return record<Page>("Page", required("ext", &Page::ext), optional("ports", &Page::ports));
}

}  // namespace jt

// A custom type: a string enum.
template <>
struct cvh::json::Codec<jt::Ext> {
    // Position i holds the text of the enumerator with value i. Both directions depend on it: read
    // casts an index to Ext, and write indexes with the cast enumerator. A new enumerator needs
    // its name at the matching place, or write would index past the end.
    static constexpr std::string_view names[] = {"png", "jpg"};
    // This text includes the word enum, whereas read_variant is given the bare PageExt and adds
    // the word itself, as the JsonReader Variant test shows.
    static std::string expected() { return "enum PageExt"; }
    // The reader returns the index of the matching name: "jpg" gives 1, which becomes Ext::Jpg. On
    // an unknown name or a value of another type the error is passed on and out keeps its old
    // value.
    static JsonResult<void> read(Reader& r, jt::Ext& out) {
        auto i = r.read_variant("PageExt", names);
        if (!i) return std::unexpected(std::move(i.error()));
        out = static_cast<jt::Ext>(*i);
        return {};
    }
    static void write(Writer& w, jt::Ext e) { w.string(names[static_cast<int>(e)]); }
};

using namespace cvh;
using jt::Doc;
using jt::Port;

namespace {

std::string err_text(const JsonError& e) { return json_error_text(e); }

struct DocCase {
    const char* name;
    std::string input;
    std::optional<std::string> error;  // nullopt: must parse
};

// Each case parses a Doc and expects either success or one exact error text. Success cases check
// acceptance only; the values themselves are checked in ValuesRead.
TEST(JsonRecordReader, Table) {
    // The key x is unknown to Doc, so its value is skipped, not stored. 100,000 levels would be a
    // danger to a skip that called itself once per level.
    const std::string deep_ok = "{\"build\":1,\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const std::string deep_obj =
        "{\"build\":1,\"x\":" + [] {
            std::string s;
            for (int i = 0; i < 50000; ++i) s += "{\"k\":";
            s += "0";
            for (int i = 0; i < 50000; ++i) s += "}";
            return s;
        }() + "}";
    // The text before the brackets is 15 bytes long, so the end of input lies at column 15 +
    // 100000 + 1 = 100016, the number in the expected error.
    const std::string deep_open = "{\"build\":1,\"x\":" + std::string(100000, '[');
    // Columns count bytes from 1. A wrong type is reported at the start of the value, a repeated
    // field at its second key, a missing field at the closing brace, and an array that is too
    // short just after its bracket. End of input is one past the last byte: {"build":1 has 10
    // bytes and gives column 11. Unknown values are skipped but still checked for syntax, so [1,]
    // under x fails too.
    const DocCase cases[] = {
        {"minimal", R"({"build":1})", std::nullopt},
        {"bom", "\xEF\xBB\xBF{\"build\":1}", "expected value at line 1 column 1"},
        {"empty", "", "EOF while parsing a value at line 1 column 1"},
        {"whitespace only", " \n\t\r ", "EOF while parsing a value at line 2 column 4"},
        {"top-level null", "null", "invalid type: null, expected struct Doc at line 1 column 1"},
        {"top-level string", "\"x\"", "invalid type: string \"x\", expected struct Doc at line 1 column 1"},
        {"text after value", R"({"build":1} x)", "trailing characters at line 1 column 13"},
        {"second value", R"({"build":1}{})", "trailing characters at line 1 column 12"},
        {"whitespace after", "{\"build\":1} \n\t", std::nullopt},
        {"repeated key", R"({"build":1,"build":1})", "duplicate field `build` at line 1 column 12"},
        {"repeated nullable key with null", R"({"build":1,"name":null,"name":null})",
         "duplicate field `name` at line 1 column 24"},
        {"repeated unknown key", R"({"build":1,"zz":1,"zz":[]})", std::nullopt},
        {"unknown key other case", R"({"Build":1})", "missing field `build` at line 1 column 11"},
        {"missing required", R"({})", "missing field `build` at line 1 column 2"},
        {"unknown nested object", R"({"build":1,"x":{"a":[1,{"b":null}],"c":"d"}})", std::nullopt},
        {"unknown value invalid", R"({"build":1,"x":[1,]})", "trailing comma at line 1 column 19"},
        {"unknown value bad literal", R"({"build":1,"x":nul})", "expected ident at line 1 column 19"},
        {"unknown value lone surrogate", R"({"build":1,"x":"\ud800"})",
         "lone leading surrogate in hex escape at line 1 column 17"},
        {"deep unknown array", deep_ok, std::nullopt},
        {"deep unknown object", deep_obj, std::nullopt},
        {"deep unknown unterminated", deep_open, "EOF while parsing a list at line 1 column 100016"},
        {"array form", R"([1,"n",true,["a"],{"k":"v"},["h",1,2],5,9])", std::nullopt},
        {"array form required only", R"([1])", std::nullopt},
        {"array form short", R"([])", "invalid length 0, expected struct Doc with 8 elements at line 1 column 3"},
        {"array form long", R"([1,null,false,[],{},null,0,0,1])", "trailing characters at line 1 column 30"},
        {"array form long trailing comma", R"([1,null,false,[],{},null,0,0,])", "trailing comma at line 1 column 30"},
        {"nested array form short", R"({"build":1,"port":["h",1]})",
         "invalid length 2, expected struct Port with 3 elements at line 1 column 26"},
        {"nested record missing", R"({"build":1,"port":{}})", "missing field `host` at line 1 column 20"},
        {"nullable record null", R"({"build":1,"port":null})", std::nullopt},
        {"null for bool", R"({"build":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 19"},
        {"null for list", R"({"build":1,"list":null})", "invalid type: null, expected a sequence at line 1 column 19"},
        {"null for map", R"({"build":1,"map":null})", "invalid type: null, expected a map at line 1 column 18"},
        {"null for u64", R"({"build":null})", "invalid type: null, expected u64 at line 1 column 10"},
        {"string for u64", R"({"build":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 10"},
        {"bool for string", R"({"build":1,"name":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 19"},
        {"number in list", R"({"build":1,"list":["a",2]})",
         "invalid type: integer `2`, expected a string at line 1 column 24"},
        {"map value wrong", R"({"build":1,"map":{"a":[]}})",
         "invalid type: sequence, expected a string at line 1 column 23"},
        {"record wrong type", R"({"build":1,"port":5})",
         "invalid type: integer `5`, expected struct Port at line 1 column 19"},
        {"fraction for u64", R"({"build":5.0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 10"},
        {"exponent for u64", R"({"build":1e3})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 10"},
        {"negative for u64", R"({"build":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
        {"minus zero for u64", R"({"build":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 10"},
        {"u64 max", R"({"build":18446744073709551615})", std::nullopt},
        {"2^64 for u64", R"({"build":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 10"},
        {"leading zero", R"({"build":01})", "invalid number at line 1 column 11"},
        {"u128 2^128-1", R"({"build":1,"big":340282366920938463463374607431768211455})", std::nullopt},
        {"u128 2^128", R"({"build":1,"big":340282366920938463463374607431768211456})",
         "number out of range at line 1 column 18"},
        {"u128 fraction", R"({"build":1,"big":1.5})",
         "invalid type: floating point `1.5`, expected u128 at line 1 column 18"},
        {"u128 -0", R"({"build":1,"big":-0})", "invalid type: floating point `-0.0`, expected u128 at line 1 column 18"},
        {"u32 2^32", R"({"build":1,"small":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
        {"control char in string", "{\"build\":1,\"name\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21"},
        {"invalid utf8 in string", "{\"build\":1,\"name\":\"a\xC3\"}", "invalid UTF-8 in string at line 1 column 21"},
        {"overlong utf8", "{\"build\":1,\"name\":\"\xC0\xAF\"}", "invalid UTF-8 in string at line 1 column 20"},
        {"encoded surrogate utf8", "{\"build\":1,\"name\":\"\xED\xA0\x80\"}",
         "invalid UTF-8 in string at line 1 column 20"},
        {"lone low surrogate", R"({"build":1,"name":"\udc00"})",
         "lone trailing surrogate in hex escape at line 1 column 20"},
        {"high then non-low", R"({"build":1,"name":"\ud800\u0041"})",
         "lone leading surrogate in hex escape at line 1 column 20"},
        {"bad escape", R"({"build":1,"name":"\x"})", "invalid escape at line 1 column 21"},
        {"unterminated string", R"({"build":1,"name":"abc)", "EOF while parsing a string at line 1 column 23"},
        {"unterminated object", R"({"build":1)", "EOF while parsing an object at line 1 column 11"},
        {"key not string", R"({build:1})", "key must be a string at line 1 column 2"},
        {"missing colon", R"({"build" 1})", "expected `:` at line 1 column 10"},
        {"missing comma", R"({"build":1 "name":null})", "expected `,` or `}` at line 1 column 12"},
        {"object trailing comma", R"({"build":1,})", "trailing comma at line 1 column 12"},
        {"list trailing comma", R"({"build":1,"list":["a",]})", "trailing comma at line 1 column 24"},
        {"line counting", "{\n  \"build\": 1,\n  \"flag\": 3\n}",
         "invalid type: integer `3`, expected a boolean at line 3 column 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = json::parse<Doc>(c.input);
        // The error may only be read when there is no value, hence the test of r inside the
        // message.
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << (r ? "" : err_text(r.error()));
        } else {
            // ASSERT, not EXPECT: if the text parsed after all, r.error() on the next line would
            // be undefined behaviour. The price is that the remaining cases do not run.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(err_text(r.error()), *c.error);
        }
    }
}

TEST(JsonRecordReader, ValuesRead) {
    // The fields come in another order than in json_record, after an unknown key that has to be
    // skipped. The map repeats key b on purpose: a map accepts that, while a repeated record field
    // is an error.
    auto r = json::parse<Doc>(
        R"({"zz":[{"q":1}],"build":42,"name":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","flag":true,)"
        R"("list":["x","y"],"map":{"b":"1","a":"2","b":"3"},"port":{"query_port":2,"host":"h","connect_port":0},)"
        R"("big":340282366920938463463374607431768211455})");
    ASSERT_TRUE(r) << err_text(r.error());
    EXPECT_EQ(r->build, 42u);
    EXPECT_EQ(*r->name, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE(r->flag);
    EXPECT_EQ(r->list, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(r->map, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));  // later value wins
    // query_port was given first in the input, so this holds only if members are matched by name.
    // Port 0 is an ordinary value to the reader.
    EXPECT_EQ(r->port, (Port{"h", 0, 2}));
    // All 128 bits set is 2^128-1, the largest value a u128 field takes.
    EXPECT_EQ(r->big, ~static_cast<u128>(0));
    EXPECT_EQ(r->small, 7u);  // missing optional: default of the record

    auto a = json::parse<Doc>(R"([9])");
    ASSERT_TRUE(a);
    Doc nine;
    nine.build = 9;
    // Comparing with a Doc where only build was changed shows that the seven fields left out of
    // [9] keep their defaults, small = 7 among them.
    EXPECT_EQ(*a, nine);
    auto b = json::parse<Doc>(R"([9,null,true,[],{},["h",1,2]])");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->port, (Port{"h", 1, 2}));
    EXPECT_EQ(b->small, 7u);
}

TEST(JsonRecordReader, Widths) {
    struct Case {
        std::string input;
        std::optional<std::string> error;
    };
    // Two errors mark two limits. An integer that fits 64 bits, signed or unsigned, but not the
    // field is an "invalid value": 256 for u8, or -2^63 for u64. One beyond that, such as 2^64 or
    // -2^63-1, is reported as a floating point number of the wrong type. A u128 field takes 2^64
    // and refuses 2^128 as out of range, as 1e400 is for u64.
    const Case cases[] = {
        {R"({"a":255})", std::nullopt},
        {R"({"a":256})", "invalid value: integer `256`, expected u8 at line 1 column 6"},
        {R"({"b":65535})", std::nullopt},
        {R"({"b":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 6"},
        {R"({"b":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 6"},
        {R"({"b":27015.0})", "invalid type: floating point `27015.0`, expected u16 at line 1 column 6"},
        {R"({"b":0})", std::nullopt},
        {R"({"c":4294967295})", std::nullopt},
        {R"({"c":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 6"},
        {R"({"d":18446744073709551615})", std::nullopt},
        {R"({"d":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 6"},
        {R"({"d":-9223372036854775808})", "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 6"},
        {R"({"d":-9223372036854775809})",
         "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 6"},
        {R"({"d":1e400})", "number out of range at line 1 column 6"},
        {R"({"d":1E-2})", "invalid type: floating point `0.01`, expected u64 at line 1 column 6"},
        {R"({"e":18446744073709551616})", std::nullopt},
        {R"({"e":340282366920938463463374607431768211455})", std::nullopt},
        {R"({"e":340282366920938463463374607431768211456})", "number out of range at line 1 column 6"},
        {R"({"e":1e3})", "invalid type: floating point `1000.0`, expected u128 at line 1 column 6"},
        {R"({"e":-5})", "invalid value: integer `-5`, expected u128 at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = json::parse<jt::Wide>(c.input);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << (r ? "" : err_text(r.error()));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(err_text(r.error()), *c.error);
        }
    }
    auto r = json::parse<jt::Wide>(R"([255,65535,4294967295,18446744073709551615,18446744073709551616])");
    ASSERT_TRUE(r);
    // 18446744073709551616 is 2^64, the first value that needs the upper half. The cast must come
    // before the shift, because shifting a plain int by 64 is undefined.
    EXPECT_EQ(r->e, static_cast<u128>(1) << 64);
}

TEST(JsonDom, KeepsOrderDuplicatesAndRawNumbers) {
    // Unlike a record, the DOM keeps both members named b. Numbers stay as their source text, so
    // 1.50 keeps its last zero and -0 its sign.
    auto v = json::parse_value(R"({"b":1,"a":[1.50,-0,1e3],"b":"x"})");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].key, "b");
    EXPECT_EQ(v->members[1].key, "a");
    // With duplicates, first and last give different members: here the number 1 and the string x.
    EXPECT_EQ(v->first("b")->text, "1");
    EXPECT_EQ(v->last("b")->text, "x");
    EXPECT_EQ(v->first("a")->elements[0].text, "1.50");
    EXPECT_EQ(v->first("a")->elements[1].text, "-0");
    EXPECT_EQ(v->first("b")->as_u64(), 1u);
    // A member's position is that of its key: {"b":1, takes seven bytes, so "a" starts at column
    // 8.
    EXPECT_EQ(v->members[1].column, 8u);
    auto out = json::to_text(*v, json::Style::Compact);
    ASSERT_TRUE(out);
    // Order, duplicates and number spelling all survive, so compact output equals the input byte
    // for byte.
    EXPECT_EQ(*out, R"({"b":1,"a":[1.50,-0,1e3],"b":"x"})");
}

using Pos = std::pair<std::size_t, std::size_t>;
// A template because it serves two types, a Value and an object's member, which both carry line
// and column.
template <class T>
Pos at(const T& node) {
    return {node.line, node.column};
}

TEST(JsonDom, PositionsOfValuesKeysAndErrors) {
    // Lines end at LF only: a CR is one more byte of its line.
    auto v = json::parse_value("[1,\n  {\"k\": \"v\",\r\n\"n\":\n\t[true]}]");
    ASSERT_TRUE(v);
    const json::Value& obj = v->elements[1];
    const json::Value& inner = obj.members[1].value;
    EXPECT_EQ(at(*v), Pos(1, 1));
    EXPECT_EQ(at(v->elements[0]), Pos(1, 2));
    EXPECT_EQ(at(obj), Pos(2, 3));
    EXPECT_EQ(at(obj.members[0]), Pos(2, 4));
    EXPECT_EQ(at(obj.members[0].value), Pos(2, 9));
    EXPECT_EQ(at(obj.members[1]), Pos(3, 1));
    EXPECT_EQ(at(inner), Pos(4, 2));
    EXPECT_EQ(at(inner.elements[0]), Pos(4, 3));

    // Errors found while a DOM is read, and one found after a DOM value has been read.
    struct Case {
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {"[1,\n 2,\n \"a\\x\"]", "invalid escape at line 3 column 5"},
        {"{\"a\":\n[1,\n\n  {\"b\" 2}]}", "expected `:` at line 4 column 8"},
        {"[\n[\n[\n", "EOF while parsing a list at line 4 column 1"},
        {"[1]\n\n x", "trailing characters at line 3 column 2"},
    };
    for (const auto& c : cases) {
        auto r = json::parse_value(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(err_text(r.error()), c.error) << c.input;
    }
    auto later = json::parse<std::map<std::string, json::Value>>("{\"a\":\n[{\"x\":\n1}],\n \"b\": nul}");
    ASSERT_FALSE(later);
    EXPECT_EQ(err_text(later.error()), "expected ident at line 4 column 10");
}

// Guards against positions being recomputed from the start of the text. There is no time check, so
// a slowdown shows as a test that takes far too long.
TEST(JsonDom, ReadsAMultiMegabyteDocument) {
    // 200,000 records on their own lines (about 7 MB). Working each position out from the
    // start of the text would make this take many minutes; it must stay a linear read.
    constexpr std::size_t count = 200000;
    std::string text = "[\n";
    for (std::size_t i = 0; i < count; ++i) {
        text += "{\"id\": " + std::to_string(i) + ", \"name\": \"n\\u00e9\"}";
        // The last record gets no comma, since a trailing one is an error.
        text += i + 1 < count ? ",\n" : "\n";
    }
    text += "]";
    ASSERT_GT(text.size(), 4u * 1000 * 1000);
    auto v = json::parse_value(text);
    ASSERT_TRUE(v) << err_text(v.error());
    ASSERT_EQ(v->elements.size(), count);
    const json::Value& last = v->elements.back();
    EXPECT_EQ(last.line, count + 1);
    EXPECT_EQ(last.column, 1u);
    ASSERT_EQ(last.members.size(), 2u);
    EXPECT_EQ(last.members[1].line, count + 1);
    EXPECT_EQ(last.members[1].column, 16u);  // {"id": 199999, "name"
    EXPECT_EQ(last.members[1].value.column, 24u);
    EXPECT_EQ(last.first("id")->as_u64(), count - 1);
    EXPECT_EQ(last.first("name")->text, "n\xC3\xA9");

    // An error at the very end still names its own line.
    text.back() = '}';
    auto bad = json::parse_value(text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(err_text(bad.error()), "expected `,` or `]` at line " + std::to_string(count + 2) + " column 1");
}

TEST(JsonDom, DepthLimitRefusesCleanly) {
    // Tests both sides of the limit: exactly max_depth nested arrays parse, one more is refused
    // with an error.
    std::string s(json::Reader::max_depth, '[');
    s += std::string(json::Reader::max_depth, ']');
    EXPECT_TRUE(json::parse_value(s));
    std::string deeper(json::Reader::max_depth + 1, '[');
    deeper += std::string(json::Reader::max_depth + 1, ']');
    auto r = json::parse_value(deeper);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    // Skipping has no limit.
    std::string huge(1000000, '[');
    huge += std::string(1000000, ']');
    // The reader is driven directly here, so the text is only skipped and no DOM is built.
    // finish() comes after the skip, to confirm that the whole text was taken.
    json::Reader reader(huge);
    EXPECT_TRUE(reader.skip_value());
    EXPECT_TRUE(reader.finish());
}

TEST(JsonReader, Variant) {
    static constexpr std::string_view names[] = {"png", "jpg"};
    json::Reader ok(R"("jpg")");
    // Comparing the result with 1u holds only if there is a value and it equals 1, so a failed
    // read fails here too.
    EXPECT_EQ(ok.read_variant("PageExt", names), 1u);
    json::Reader bad(R"("gif")");
    auto r = bad.read_variant("PageExt", names);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown variant `gif`, expected `png` or `jpg`");
    json::Reader wrong("3");
    auto w = wrong.read_variant("PageExt", names);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "invalid type: integer `3`, expected enum PageExt");
}

TEST(JsonReader, Utf8InStringsIsStrict) {
    struct Case {
        const char* name;
        std::string bytes;  // inside the quotes
        bool valid;
    };
    // The cases sit in pairs on either side of a limit. E0 A0 80 is U+0800, the first character
    // that needs three bytes, while E0 9F BF would spell U+07FF, which fits in two. ED 9F BF is
    // U+D7FF, just below the surrogates, and F4 90 80 80 would be U+110000, one past the last code
    // point.
    const Case cases[] = {
        {"two bytes, lowest", "\xC2\x80", true},
        {"overlong two bytes", "\xC1\xBF", false},
        {"three bytes, lowest", "\xE0\xA0\x80", true},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"last before the surrogates", "\xED\x9F\xBF", true},
        {"encoded low surrogate", "\xED\xBF\xBF", false},
        {"four bytes, lowest", "\xF0\x90\x80\x80", true},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead byte F5", "\xF5\x80\x80\x80", false},
        {"lone continuation byte", "a\x80", false},
        {"cut short by the quote", "\xF0\x9F\x98", false},
    };
    for (const auto& c : cases) {
        auto r = json::parse<std::string>("\"" + c.bytes + "\"");
        EXPECT_EQ(r.has_value(), c.valid) << c.name;
        if (r) {
            EXPECT_EQ(*r, c.bytes) << c.name;
        } else {  // the message points at the sequence's first byte
            // The opening quote is column 1, so a bad sequence normally starts at column 2. Only
            // the lone continuation byte has an a before it, which moves it to 3.
            const std::size_t column = c.bytes[0] == 'a' ? 3 : 2;
            EXPECT_EQ(err_text(r.error()), "invalid UTF-8 in string at line 1 column " + std::to_string(column)) << c.name;
        }
    }
    // A sequence cut short by the end of the text.
    auto cut = json::parse<std::string>("\"\xE2\x82");
    ASSERT_FALSE(cut);
    // The string is also unterminated, but the broken sequence is what gets reported, not the end
    // of input.
    EXPECT_EQ(err_text(cut.error()), "invalid UTF-8 in string at line 1 column 2");
}

TEST(JsonRecordReader, CustomCodecAndListsOfRecords) {
    // The list mixes both forms of a record, an array and then an object; each element may use
    // either.
    auto p = json::parse<jt::Page>(R"({"ext":"jpg","ports":[["a",1,2],{"host":"b","connect_port":3,"query_port":4}]})");
    ASSERT_TRUE(p) << err_text(p.error());
    EXPECT_EQ(p->ext, jt::Ext::Jpg);
    ASSERT_EQ(p->ports.size(), 2u);
    EXPECT_EQ(p->ports[1], (Port{"b", 3, 4}));
    auto bad = json::parse<jt::Page>(R"({"ext":"gif"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(err_text(bad.error()), "unknown variant `gif`, expected `png` or `jpg` at line 1 column 8");
    auto elem = json::parse<jt::Page>(R"({"ext":"png","ports":[["a",1]]})");
    ASSERT_FALSE(elem);
    EXPECT_EQ(err_text(elem.error()), "invalid length 2, expected struct Port with 3 elements at line 1 column 30");
    auto out = json::to_text(*p, json::Style::Compact);
    ASSERT_TRUE(out);
    // Records are written as objects even when they were read from the array form, as the first
    // port was.
    EXPECT_EQ(*out, R"({"ext":"jpg","ports":[{"host":"a","connect_port":1,"query_port":2},{"host":"b","connect_port":3,"query_port":4}]})");
}

TEST(JsonWriter, PrettyFormOfRecords) {
    Doc d;
    d.build = 3;
    d.list = {"a"};
    d.map = {{"k", "v"}};
    d.port = Port{"h", 1, 2};
    d.big = ~static_cast<u128>(0);
    // Without a style argument the output is the indented form. Empty optionals are written as
    // null and the u128 as plain digits, so nothing is left out or rounded.
    auto out = json::to_text(d);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out,
              "{\n"
              "  \"build\": 3,\n"
              "  \"name\": null,\n"
              "  \"flag\": false,\n"
              "  \"list\": [\n"
              "    \"a\"\n"
              "  ],\n"
              "  \"map\": {\n"
              "    \"k\": \"v\"\n"
              "  },\n"
              "  \"port\": {\n"
              "    \"host\": \"h\",\n"
              "    \"connect_port\": 1,\n"
              "    \"query_port\": 2\n"
              "  },\n"
              "  \"big\": 340282366920938463463374607431768211455,\n"
              "  \"small\": 7\n"
              "}");
    auto back = json::parse<Doc>(*out);
    ASSERT_TRUE(back);
    // Reading the output back must give an equal Doc, which ties writer and reader to the same
    // field descriptions.
    EXPECT_EQ(*back, d);

    Doc empty;
    auto e = json::to_text(empty, json::Style::Compact);
    ASSERT_TRUE(e);
    // Members that still have their defaults are written as well; the writer does not drop them.
    EXPECT_EQ(*e, R"({"build":0,"name":null,"flag":false,"list":[],"map":{},"port":null,"big":0,"small":7})");
}

TEST(JsonWriter, Escapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x0b\x1b", "\"\\u000b\\u001b\""},
        {"/\x7f", "\"/\x7f\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {"C:\\Games\\PZ", "\"C:\\\\Games\\\\PZ\""},
    };
    for (const auto& c : cases) {
        json::Writer w;
        w.string(c.in);
        // finish() is called on a moved writer, so each case makes its own.
        auto out = std::move(w).finish();
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, c.out);
        auto back = json::parse<std::string>(*out);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.in);
    }
}

TEST(JsonWriter, InvalidUtf8Fails) {
    json::Writer w;
    // The bad byte is met here, but the failure comes out of finish(), so a caller has to check
    // that result before using the text.
    w.string("a\xFF");
    auto out = std::move(w).finish();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "string contains invalid UTF-8 characters");

    // ED A0 80 encodes the surrogate U+D800, which UTF-8 does not allow. A path has its own
    // message, different from the one for strings.
    std::filesystem::path p(std::string("/tmp/\xED\xA0\x80x"));
    auto t = json::to_text(p);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "path contains invalid UTF-8 characters");
    // Lines in parsed text count from 1, so 0 marks an error without a position.
    EXPECT_EQ(t.error().line, 0u);
}

// Empty containers stay on one line as {} and [], while a filled one puts each element on its own
// line, two spaces deeper per level. The calls pass no commas or line breaks; the writer adds
// them.
TEST(JsonWriter, EmptyContainersAndNesting) {
    json::Writer w;
    w.begin_array();
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.begin_array();
    w.unsigned_int(1);
    w.end_array();
    w.end_array();
    auto out = std::move(w).finish();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "[\n  {},\n  [],\n  [\n    1\n  ]\n]");
}

}  // namespace
