// The Windows web view's origin (answer_origin_request) over the test page, the page's
// files as the Windows build stores them, and the policy hash taken from them.
#include <gtest/gtest.h>

#include <string>

#include "asset_cases.hpp"
#include "shell/app_origin.hpp"
#include "shell/shell.hpp"
#include "test_assets.hpp"

namespace cvh::shell {
namespace {

using test::read_file;

// The policy as configured, without any script hash. The tests expect the hash only in the
// answer's header.
const char* const kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Adds the slash a path lacks, so "test.js" and "/test.js" give the same URI. An empty path gives
// the bare origin with no slash after it.
std::string origin_uri(std::string_view path) {
    std::string uri(kWebViewOrigin);
    if (!path.empty() && path.front() != '/') uri += '/';
    return uri + std::string(path);
}

TEST(WebViewOrigin, AnswersEveryPathAsTheLinuxOriginDoes) {
    AppConfig config;
    config.csp = kPolicy;
    config.script_hash = test::test_page_script_hash();
    config.assets = test::test_page_assets();
    // The hash joins script-src alone, right after 'self'; style-src must come through unchanged.
    const std::string policy = "default-src 'self'; script-src 'self' " + test::test_page_script_hash() +
                               "; style-src 'self' 'unsafe-inline'";
    for (const test::AssetCase& c : test::kAssetCases) {
        SCOPED_TRACE(c.path);
        const OriginResponse r = answer_origin_request(config, origin_uri(c.path));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.reason, "OK");
        std::string headers = std::string("Content-Type: ") + c.type + "\r\nX-Content-Type-Options: nosniff";
        // Only HTML answers carry the policy. Header lines are joined by CR LF with none after the
        // last, and the comparison is exact.
        if (std::string(c.type) == "text/html") headers += "\r\nContent-Security-Policy: " + policy;
        EXPECT_EQ(r.headers, headers);
        EXPECT_EQ(r.body, read_file(std::string(CVH_TEST_PAGE_DIR) + "/" + c.file));
    }
}

TEST(WebViewOrigin, DropsQueryAndFragmentAndRefusesOtherOrigins) {
    AppConfig config;
    config.assets = test::test_page_assets();
    const OriginResponse script = answer_origin_request(config, origin_uri("/test.js?v=2#top"));
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.headers, "Content-Type: text/javascript\r\nX-Content-Type-Options: nosniff");
    EXPECT_EQ(script.body, read_file(std::string(CVH_TEST_PAGE_DIR) + "/test.js"));

    for (const char* uri : {"http://cvh.localhost.evil.example/test.js", "https://cvh.localhost/test.js",
                            "http://cvh.localhost:8080/test.js", "http://elsewhere/index.html", ""}) {
        SCOPED_TRACE(uri);
        const OriginResponse r = answer_origin_request(config, uri);
        EXPECT_EQ(r.status, 404);
        EXPECT_TRUE(r.headers.empty());
        EXPECT_TRUE(r.body.empty());
    }

    // A table without a document has nothing to fall back to.
    config.assets = test::crlf_assets();
    EXPECT_EQ(answer_origin_request(config, origin_uri("/elsewhere")).status, 404);
}

// HTML parsers turn CR LF into LF before a browser hashes an inline script, so a hash over the
// stored CR LF would not match and the policy would block the script. The served bytes still keep
// their CRs.
TEST(WebViewOrigin, StoredFilesKeepEveryByteAndTheScriptHashReadsCrLfAsLf) {
    AppConfig config;
    config.assets = test::crlf_assets();
    const OriginResponse bytes = answer_origin_request(config, origin_uri("/bytes.bin"));
    EXPECT_EQ(bytes.headers, "Content-Type: application/octet-stream\r\nX-Content-Type-Options: nosniff");
    EXPECT_EQ(bytes.body, read_file(std::string(CVH_TEST_PAGE_DIR) + "/bytes.bin"));
    // The file holds "a\r\nb\n\r"; the hash is that of "a\nb\n\r" (as the Linux build's).
    EXPECT_EQ(test::crlf_script_hash(), "'sha256-d6o0D//R1xoZQLBMztPMxP+jwSKmS8q8PxXYgHXEf0s='");
}

TEST(WebViewOrigin, TheEmbeddedPageIsTheUiFolder) {
    AppConfig config;
    config.assets = embedded_assets();
    // With the five keys below, this count shows that the table holds nothing else. A file added
    // to the page needs both changed.
    ASSERT_EQ(config.assets.size(), 5u);
    for (const char* key : {"/index.html", "/app.js", "/theme.css", "/logo.png", "/hero.png"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(answer_origin_request(config, origin_uri(key)).body, read_file(std::string(CVH_UI_DIR) + key));
    }
    // One hash source: two quotes, the 7 characters of "sha256-" and 44 of base64 for 32 bytes
    // make 53.
    EXPECT_EQ(embedded_script_hash().size(), 53u);
}

}  // namespace
}  // namespace cvh::shell
