#include <gtest/gtest.h>

#include <string>

#include "core/vdf.hpp"

namespace cvh::steam {
namespace {

// A compact rendering of a tree: key=value for strings, key{...} for blocks.
std::string show(const VdfValue& v) {
    if (const std::string* s = v.as_string()) return *s;
    std::string out;
    for (const auto& [k, child] : *v.as_object()) {
        if (!out.empty()) out += ' ';
        out += child.is_string() ? k + "=" + *child.as_string() : k + "{" + show(child) + "}";
    }
    return out;
}

struct Case {
    const char* name;
    std::string text;
    std::string tree;
};

TEST(Vdf, ParsesAndRecoversAsSteamsFilesNeed) {
    const Case cases[] = {
        {"nested blocks", R"("users" { "7656" { "AccountName" "a" } })", "users{7656{AccountName=a}}"},
        {"repeated keys kept in order", R"("a" "1" "a" "2")", "a=1 a=2"},
        {"escapes taken literally", R"("k" "\"\\\n")", "k=\"\\n"},
        {"line comment", "// header\n\"a\" \"1\" // trailing\n\"b\" \"2\"", "a=1 b=2"},
        {"slashes inside a string", R"("url" "http://x//y")", "url=http://x//y"},
        {"comment at end without line feed", "\"a\" \"1\" // no newline", "a=1"},
        {"single slash is skipped as a character", "/\"a\" \"1\"", "a=1"},
        {"unquoted pair ignored", "key value\n\"b\" \"2\"", "b=2"},
        {"key then word: key dropped", R"("k" word "x" "y")", "x=y"},
        {"stray brace ends the root", R"("a" "1" } "b" "2")", "a=1"},
        {"unterminated value drops its key", R"("a" "1" "b" "unterminated)", "a=1"},
        {"unterminated key", R"("a" "1" "b)", "a=1"},
        {"key at end of text", R"("a" "1" "b"   )", "a=1"},
        {"brace without key reads into the current object", R"("a" "1" { "b" "2" } "c" "3")", "a=1 b=2"},
        {"unicode white space between tokens", "\"a\"\u00a0\u3000\"1\"\u2028\"b\"\t\"2\"", "a=1 b=2"},
        {"unclosed block keeps what it read", R"("a" { "b" "1")", "a{b=1}"},
        {"empty text", "", ""},
        {"utf-8 keys and values", "\"n\xC3\xA4me\" \"J\xC3\xBCrgen\"", "n\xC3\xA4me=J\xC3\xBCrgen"},
        {"trailing backslash kept", "\"a\" \"1\" \"b\" \"x\\", "a=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(parse_vdf(c.text)), c.tree) << c.name;
}

TEST(Vdf, FindIsFirstMatchIgnoringAsciiCase) {
    VdfValue root = parse_vdf(R"("a" "1" "A" "2" "Path" "p" "blk" { "x" "y" })");
    ASSERT_NE(vdf_find(root, "A"), nullptr);
    EXPECT_EQ(*vdf_find(root, "A")->as_string(), "1");
    ASSERT_NE(vdf_find_string(root, "path"), nullptr);
    EXPECT_EQ(*vdf_find_string(root, "PATH"), "p");
    EXPECT_EQ(vdf_find_string(root, "blk"), nullptr);  // a block is not a string
    EXPECT_EQ(vdf_find(root, "missing"), nullptr);
    EXPECT_EQ(vdf_find(*vdf_find(root, "a"), "x"), nullptr);  // nothing inside a string
    // Only ASCII letters fold: a non-ASCII byte must match exactly.
    VdfValue umlaut = parse_vdf("\"\xC3\xA4\" \"1\"");
    EXPECT_EQ(vdf_find(umlaut, "\xC3\x84"), nullptr);
}

std::string nested(int levels, const std::string& inner) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "\"k" + std::to_string(i + 1) + "\" { ";
    text += inner;
    for (int i = 0; i < levels; ++i) text += " }";
    return text;
}

TEST(Vdf, DepthLimit) {
    // 32 levels below the root are read normally.
    VdfValue v32 = parse_vdf(nested(32, R"("leaf" "x")"));
    const VdfValue* node = &v32;
    for (int i = 1; i <= 32; ++i) {
        node = vdf_find(*node, "k" + std::to_string(i));
        ASSERT_NE(node, nullptr) << i;
    }
    EXPECT_EQ(show(*node), "leaf=x");

    // A block deeper than that comes back empty. Its whole content is passed over (braces
    // in strings, escaped quotes and comments do not count) and reading goes on after it,
    // each later pair in the block it belongs to.
    std::string text;
    for (int i = 1; i <= 40; ++i) text += "\"k" + std::to_string(i) + "\" {\n";
    text += R"("leaf" "}" "q\"}" "{" // } } }
"b" { "c" "}}" })";
    for (int i = 40; i >= 1; --i) text += "\n\"s" + std::to_string(i) + "\" \"" + std::to_string(i) + "\" }";
    text += R"( "tail" "t")";
    std::string inside = "k33{} s32=32";
    for (int i = 31; i >= 1; --i) {
        const std::string n = std::to_string(i);
        inside = "k" + std::to_string(i + 1) + "{" + inside + "} s" + n + "=" + n;
    }
    EXPECT_EQ(show(parse_vdf(text)), "k1{" + inside + "} tail=t");
}

TEST(Vdf, VeryLongAndDeepInputsStayBounded) {
    // A million nested blocks, left open and then closed: no call depth grows with them,
    // and what follows the closed ones is read at the root.
    std::string deep;
    for (int i = 0; i < 1000000; ++i) deep += "\"k\"{";
    for (const bool closed : {false, true}) {
        VdfValue d = parse_vdf(closed ? deep + std::string(1000000, '}') + R"("after" "1")" : deep);
        int depth = 0;
        for (const VdfValue* n = &d; (n = vdf_find(*n, "k")) != nullptr;) ++depth;
        EXPECT_EQ(depth, 33);
        const std::string* after = vdf_find_string(d, "after");
        EXPECT_EQ(after ? *after : "(none)", closed ? "1" : "(none)");
    }

    // A large flat file of many pairs is read whole.
    std::string flat;
    for (int i = 0; i < 200000; ++i) flat += "\"k" + std::to_string(i) + "\" \"v\"\n";
    VdfValue f = parse_vdf(flat);
    EXPECT_EQ(f.as_object()->size(), 200000u);
    EXPECT_EQ(*vdf_find_string(f, "k199999"), "v");

    // Braces without keys are skipped one at a time, never nested.
    VdfValue braces = parse_vdf(std::string(1000000, '{') + "\"a\" \"1\"");
    EXPECT_EQ(show(braces), "a=1");
}

}  // namespace
}  // namespace cvh::steam
