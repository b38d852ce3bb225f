#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "asset_cases.hpp"
#include "shell/shell.hpp"
#include "test_assets.hpp"

namespace cvh::shell {
namespace {

using test::read_file;

std::optional<std::string> header(const AssetResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return std::nullopt;
}

const char* const kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

AppConfig test_config() {
    AppConfig c;
    c.csp = kPolicy;
    c.script_hash = test::test_page_script_hash();
    c.assets = test::test_page_assets();
    return c;
}

TEST(ResolveAsset, PathsFallBackAndCarryTypeAndBody) {
    AppConfig config = test_config();
    for (const test::AssetCase& c : test::kAssetCases) {
        SCOPED_TRACE(c.path);
        AssetResponse r = resolve_asset(config, c.path);
        EXPECT_EQ(r.content_type, c.type);
        EXPECT_EQ(r.body, read_file(std::string(CVH_TEST_PAGE_DIR) + "/" + c.file));
        EXPECT_EQ(header(r, "Content-Type"), c.type);
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
        bool document = std::string(c.type) == "text/html";
        EXPECT_EQ(header(r, "Content-Security-Policy").has_value(), document);
    }
}

TEST(ResolveAsset, DocumentPolicyCarriesTheScriptHash) {
    AppConfig config = test_config();
    AssetResponse r = resolve_asset(config, "/index.html");
    EXPECT_EQ(header(r, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self' " + test::test_page_script_hash() +
                  "; style-src 'self' 'unsafe-inline'");

    config.csp.clear();  // no policy configured: no header, rather than an empty one
    EXPECT_FALSE(header(resolve_asset(config, "/index.html"), "Content-Security-Policy"));
}

TEST(ResolveAsset, AnyBytesAndATableWithoutDocument) {
    AppConfig config;
    config.assets = test::crlf_assets();
    EXPECT_EQ(resolve_asset(config, "/crlf.js").content_type, "text/javascript");
    // Every byte value (and "??=" and digits after a NUL) survives the generated source.
    AssetResponse bytes = resolve_asset(config, "/bytes.bin");
    EXPECT_EQ(bytes.content_type, "application/octet-stream");
    EXPECT_EQ(bytes.body, read_file(std::string(CVH_TEST_PAGE_DIR) + "/bytes.bin"));
    AssetResponse r = resolve_asset(config, "/elsewhere");
    EXPECT_TRUE(r.content_type.empty());
    EXPECT_TRUE(r.headers.empty());
}

TEST(ResolveAsset, EmbeddedFrontEndFilesDecompressToTheUiFiles) {
    struct Case {
        const char* key;
        const char* type;
    };
    const Case cases[] = {{"/index.html", "text/html"},
                          {"/app.js", "text/javascript"},
                          {"/theme.css", "text/css"},
                          {"/logo.png", "image/png"},
                          {"/hero.png", "image/png"}};
    AppConfig config;
    config.assets = embedded_assets();
    config.csp = "script-src 'self'";
    config.script_hash = embedded_script_hash();
    ASSERT_EQ(config.assets.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        AssetResponse r = resolve_asset(config, c.key);
        EXPECT_EQ(r.content_type, c.type);
        EXPECT_EQ(r.body, read_file(std::string(CVH_UI_DIR) + c.key));
    }
    // The hash-source form: quoted "sha256-" and 44 characters of base64.
    std::string h = embedded_script_hash();
    EXPECT_EQ(h.size(), 53u);
    EXPECT_EQ(h.substr(0, 8), "'sha256-");
    EXPECT_EQ(h.back(), '\'');
}

TEST(ScriptHash, ReadsCrLfAsLf) {
    // printf 'a\nb\n\r' | openssl dgst -sha256 -binary | base64 (the file holds "a\r\nb\n\r").
    EXPECT_EQ(test::crlf_script_hash(), "'sha256-d6o0D//R1xoZQLBMztPMxP+jwSKmS8q8PxXYgHXEf0s='");
}

TEST(PolicyWithScriptHash, AddsToScriptSrcOnly) {
    struct Case {
        const char* csp;
        const char* hash;
        const char* expected;
    };
    const Case cases[] = {
        {"default-src 'self'; script-src 'self'; img-src data:", "'sha256-abc='",
         "default-src 'self'; script-src 'self' 'sha256-abc='; img-src data:"},
        {"script-src 'self';", "'sha256-abc='", "script-src 'self' 'sha256-abc='"},
        {"default-src 'self'", "'sha256-abc='", "default-src 'self'"},
        {"script-src-elem 'self'", "'sha256-abc='", "script-src-elem 'self'"},
        {"script-src 'self'", "", "script-src 'self'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csp);
        EXPECT_EQ(policy_with_script_hash(c.csp, c.hash), c.expected);
    }
}

TEST(CssCustomProperty, FindsTheFirstDeclarationOfThatName) {
    struct Case {
        const char* css;
        const char* expected;
    };
    const Case cases[] = {
        {":root {\n  --bg: #09090b;\n  --surface: #0e0e10;\n}", "#09090b"},
        {":root{--bg-2:#111;--bg:#222}", "#222"},                       // a longer name is another
        {"body { background: var(--bg); } :root { --bg: red; }", "red"},  // a use is no declaration
        {"/* --bg: #fff; */ :root { --bg :\r\n #333 ; }", "#333"},        // comments, spaces
        {":root { x--bg: #444; }", ""},
        {"body { color: red; }", ""},
        {":root { --bg: }", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.css);
        EXPECT_EQ(css_custom_property(c.css, "--bg"), c.expected);
    }
}

TEST(CssCustomProperty, ThePageDeclaresItsBackgroundInItsStyleSheet) {
    // The window's start colour is read from here; without it the window starts light.
    const auto css = asset_text(embedded_assets(), "/theme.css");
    ASSERT_TRUE(css);
    const std::string bg = css_custom_property(*css, "--bg");
    EXPECT_EQ(bg.size(), 7u) << bg;
    EXPECT_EQ(bg.front(), '#') << bg;
    EXPECT_FALSE(asset_text(embedded_assets(), "/no-such.css"));
}

}  // namespace
}  // namespace cvh::shell
