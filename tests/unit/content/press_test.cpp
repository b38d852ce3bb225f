#include <gtest/gtest.h>

#include <variant>

#include <fmt/format.h>

#include "content/press_index.hpp"
#include "content/press_sync.hpp"
#include "content/signed_index.hpp"
#include "content_support.hpp"
#include "payload/sha256.hpp"
#include "steam_fixtures.hpp"

namespace cvh::content {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using test::Reply;
using test::TestServer;

IndexPage page(std::string sha, std::uint64_t bytes = 1000, std::uint32_t w = 724, std::uint32_t h = 1024,
               PageExt ext = PageExt::Png) {
    return IndexPage{std::move(sha), ext, bytes, w, h};
}
std::string hash_n(int n) {
    std::string s = fmt::format("{:064x}", n);
    return s;
}

TEST(PressIndex, ValidationRules) {
    struct Case {
        std::string name;
        PressIndex index;
        std::string error;  // empty: valid
    };
    const std::string upper = "A" + hash_n(1).substr(1);
    std::vector<Case> cases = {
        {"empty", {1, 5, 0, {}}, ""},
        {"version 2", {2, 5, 0, {}}, "press index refused: version 2 is not understood"},
        {"largest page", {1, 5, 0, {page(hash_n(1), 1024 * 1600 * 3 + 65536, 1024, 1600)}}, ""},
        {"one byte too large", {1, 5, 0, {page(hash_n(1), 1024 * 1600 * 3 + 65537, 1024, 1600)}},
         "press index refused: page " + hash_n(1) + " has an impossible size"},
        {"zero bytes", {1, 5, 0, {page(hash_n(1), 0)}}, "press index refused: page " + hash_n(1) + " has an impossible size"},
        {"1024x1024", {1, 5, 0, {page(hash_n(1), 10, 1024, 1024)}},
         "press index refused: page " + hash_n(1) + " has an impossible size"},
        {"all allowed sizes", {1, 5, 0, {page(hash_n(1), 9, 724, 1024), page(hash_n(2), 9, 768, 1024),
                                          page(hash_n(3), 9, 1024, 1600), page(hash_n(4), 9, 32, 32)}}, ""},
        {"upper-case hash", {1, 5, 0, {page(upper)}}, "press index refused: bad or repeated page \"" + upper + "\""},
        {"63 digits", {1, 5, 0, {page(hash_n(1).substr(1))}},
         "press index refused: bad or repeated page \"" + hash_n(1).substr(1) + "\""},
        {"repeated", {1, 5, 0, {page(hash_n(1)), page(hash_n(1))}},
         "press index refused: bad or repeated page \"" + hash_n(1) + "\""},
        {"escaped in the text", {1, 5, 0, {page("a\"\\\t\r\n" + std::string(1, '\0') + "\x01")}},
         "press index refused: bad or repeated page \"a\\\"\\\\\\t\\r\\n\\0\\u{1}\""},
        {"bad hash wins over bad size", {1, 5, 0, {page("x", 0, 1, 1)}}, "press index refused: bad or repeated page \"x\""},
    };
    PressIndex big{1, 5, 0, {}};
    for (int i = 0; i < 100'000; ++i) big.pages.push_back(page(hash_n(i), 1));
    cases.push_back({"100,000 pages", big, ""});
    big.pages.push_back(page("x"));
    cases.push_back({"100,001 pages", big, "press index refused: too many pages"});
    for (const auto& c : cases) {
        auto got = validate_press_index(c.index);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << launch_error_text(got.error());
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(launch_error_text(got.error()), c.error) << c.name;
        }
    }
}

TEST(PressIndex, ReadsRecordsStrictly) {
    const std::string h = hash_n(7);
    auto ok = parse_press_index(R"({"pages":[[")" + h + R"(","jpg",5,724,1024]],"x":1,"seq":3,"v":1})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->seq, 3u);
    EXPECT_EQ(ok->generated, 0u);
    ASSERT_EQ(ok->pages.size(), 1u);
    EXPECT_EQ(ok->pages[0].ext, PageExt::Jpg);
    for (const std::string bad : {R"({"v":1,"seq":3})", R"({"v":1,"seq":3,"seq":4,"pages":[]})",
                                  R"({"v":1,"seq":3,"pages":[{"sha":"a","ext":"gif","bytes":1,"w":1,"h":1}]})",
                                  R"({"v":1,"seq":-1,"pages":[]})"}) {
        auto got = parse_press_index(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_TRUE(std::holds_alternative<err::BadGameJson>(got.error())) << bad;
    }
    auto missing = parse_press_index(R"({"v":1,"seq":3,"pages":[{"sha":"a","ext":"png","bytes":1,"w":1}]})");
    EXPECT_NE(launch_error_text(missing.error()).find("missing field `h`"), std::string::npos);
}

TEST(PressIndex, ClassifiesFileNames) {
    const std::string h = hash_n(0xabc);
    struct Case {
        std::string name;
        PressFile kind;
    };
    const Case cases[] = {
        {"cvhpress_" + h + ".jpg", PressFile::Page},
        {"cvhpress_" + h + ".png", PressFile::Page},
        {"cvhpress_" + h + ".png.part", PressFile::Leftover},
        {"cvhpress_" + h + ".PNG", PressFile::Foreign},
        {"cvhpress_" + std::string(64, 'A') + ".png", PressFile::Foreign},
        {"cvhpress_" + h.substr(1) + ".png", PressFile::Foreign},
        {"cvhpress_" + h + ".png.part.part", PressFile::Foreign},
        {"cvhpress_.png", PressFile::Foreign},
        {"notes.txt", PressFile::Foreign},
        {".part", PressFile::Foreign},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_press_file(c.name), c.kind) << c.name;
}

// A press server on the loopback with a signed index, and a context that trusts both.
class PressSync : public ::testing::Test {
protected:
    TestServer server;  // first: it makes its certificates with openssl
    cvh::testing::TempHome home;
    Signer signer;
    Context ctx = home.context();
    fs::path pages = press_pages_dir(home.folders());

    void SetUp() override {
        ASSERT_TRUE(signer.ok());
        ctx.deployment.update_server = server.origin();
        ctx.deployment.extra_ca = TestServer::ca_file();
        ctx.deployment.press_key_hex = signer.public_hex();
        // No test here waits for a time-out: both only end a hang, and a busy machine
        // (Wine above all) may well leave a loopback answer unread for seconds.
        ctx.timings.download_connect_timeout = std::chrono::seconds(30);
        ctx.timings.download_read_timeout = std::chrono::seconds(30);
    }

    struct Served {
        std::string bytes;
        PageExt ext = PageExt::Png;
        std::uint32_t w = 724, h = 1024;
        std::string sha() const { return sha_of(bytes); }
        std::string name() const { return "cvhpress_" + sha() + (ext == PageExt::Png ? ".png" : ".jpg"); }
    };

    // Publishes an index of `listed` (as the index says) and serves each page's body.
    void publish(std::uint64_t seq, const std::vector<Served>& listed, std::vector<std::string> bodies = {}) {
        std::string json = fmt::format(R"({{"v":1,"seq":{},"generated":1,"pages":[)", seq);
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const auto& p = listed[i];
            json += fmt::format(R"({}{{"sha":"{}","ext":"{}","bytes":{},"w":{},"h":{}}})", i ? "," : "", p.sha(),
                                p.ext == PageExt::Png ? "png" : "jpg", p.bytes.size(), p.w, p.h);
            server.on(fmt::format("/press/p/{}.{}", p.sha(), p.ext == PageExt::Png ? "png" : "jpg"),
                      Reply{.body = i < bodies.size() ? bodies[i] : p.bytes});
        }
        json += "]}";
        server.on("/press/index.json", Reply{.body = signer.envelope(json)});
    }
};

TEST_F(PressSync, BringsTheFolderInLineAndLeavesOtherFiles) {
    const Served png{make_image(724, 1024, "rgb24", "png")};
    const Served jpg{make_image(768, 1024, "yuvj420p", "jpg"), PageExt::Jpg, 768, 1024};
    const Served stale{make_image(32, 32, "rgba", "png"), PageExt::Png, 32, 32};
    write_bytes(pages / "notes.txt", "mine");
    write_bytes(pages / stale.name(), stale.bytes);
    write_bytes(pages / (png.name() + ".part"), png.bytes.substr(0, 10));  // an earlier run cut short
    publish(4, {png, jpg});

    auto report = sync_press_library(ctx);
    ASSERT_TRUE(report) << launch_error_text(report.error());
    EXPECT_EQ(report->seq, 4u);
    EXPECT_EQ(report->downloaded, 2u);
    EXPECT_EQ(report->removed, 1u);
    EXPECT_TRUE(report->failed.empty());
    EXPECT_EQ(read_bytes(pages / png.name()), png.bytes);
    EXPECT_EQ(read_bytes(pages / jpg.name()), jpg.bytes);
    EXPECT_EQ(read_bytes(pages / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(pages / stale.name()));
    EXPECT_FALSE(fs::exists(pages / (png.name() + ".part")));
    EXPECT_EQ(read_bytes(press_marker_path(home.folders())), R"({"press":1,"launcher":"0.8.0"})");
    EXPECT_EQ(*read_seq_guard(press_guard_path(home.folders())), 4u);
    auto requests = server.requests("/press/index.json");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].target.starts_with("/press/index.json?t="));
    EXPECT_EQ(requests[0].values("Cache-Control"), std::vector<std::string>{"no-cache"});
    EXPECT_EQ(press_outcome_text(report), "index 4: 2 downloaded, 1 removed, 0 failed");
    EXPECT_EQ(server.connections(), 1u);  // the index and both pages over one connection

    // In place with the right size: not fetched again, not even read; the marker stays.
    const auto marker_time = fs::last_write_time(press_marker_path(home.folders()));
    write_bytes(pages / png.name(), std::string(png.bytes.size(), 'x'));
    auto again = sync_press_library(ctx);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->downloaded, 0u);
    EXPECT_EQ(server.count(fmt::format("/press/p/{}.png", png.sha())), 1u);
    EXPECT_EQ(fs::last_write_time(press_marker_path(home.folders())), marker_time);

    // A page of the wrong size is fetched again and replaced; an empty index empties the folder.
    write_bytes(pages / png.name(), "short");
    write_bytes(press_marker_path(home.folders()), R"({"press":1,"launcher":"0.8.1"})");
    ASSERT_EQ(sync_press_library(ctx)->downloaded, 1u);
    EXPECT_EQ(read_bytes(pages / png.name()), png.bytes);
    EXPECT_EQ(read_bytes(press_marker_path(home.folders())), R"({"press":1,"launcher":"0.8.0"})");
    publish(5, {});
    auto emptied = sync_press_library(ctx);
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->removed, 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(pages), fs::directory_iterator()), 1);  // notes.txt
}

TEST_F(PressSync, PageFailuresAreCountedAndTheRestGoesOn) {
    const Served good{make_image(724, 1024, "rgb24", "png")};
    const Served longer{make_image(32, 32, "rgba", "png"), PageExt::Png, 32, 32};
    const Served shorter{make_image(768, 1024, "yuvj420p", "jpg"), PageExt::Jpg, 768, 1024};
    const Served wrong{make_image(724, 1024, "pal8", "png")};
    const Served not_image{std::string(5000, 'z'), PageExt::Jpg};
    publish(2, {longer, shorter, wrong, good, not_image},
            {longer.bytes + "x", shorter.bytes.substr(1), std::string(wrong.bytes.size(), 'w')});

    auto report = sync_press_library(ctx);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->downloaded, 1u);
    ASSERT_EQ(report->failed.size(), 4u);
    EXPECT_EQ(report->failed[0], longer.sha().substr(0, 12) + ": " +
                                     server.url(fmt::format("/press/p/{}.png", longer.sha())) + " is larger than expected");
    EXPECT_EQ(report->failed[1], fmt::format("{}: {} bytes, index says {}", shorter.sha().substr(0, 12),
                                             shorter.bytes.size() - 1, shorter.bytes.size()));
    EXPECT_EQ(report->failed[2], wrong.sha().substr(0, 12) + ": hash mismatch");
    EXPECT_TRUE(report->failed[3].starts_with(not_image.sha().substr(0, 12) + ": not a JPEG: ")) << report->failed[3];
    EXPECT_EQ(press_outcome_text(report), "index 2: 1 downloaded, 0 removed, 4 failed (first: " + report->failed[0] + ")");
    // Nothing of a refused page is left behind, finished or not.
    EXPECT_EQ(std::distance(fs::directory_iterator(pages), fs::directory_iterator()), 1);
    EXPECT_EQ(read_bytes(pages / good.name()), good.bytes);
}

TEST_F(PressSync, RefusedIndexTouchesNothing) {
    const Served good{make_image(724, 1024, "rgb24", "png")};
    publish(9, {good});
    ASSERT_TRUE(sync_press_library(ctx));

    struct Case {
        std::string name;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"older index", signer.envelope(R"({"v":1,"seq":4,"pages":[]})"),
         "press index refused: index 4 is older than 9, already seen"},
        {"unknown version", signer.envelope(R"({"v":2,"seq":10,"pages":[]})"),
         "press index refused: version 2 is not understood"},
        {"signed by another key", Signer().envelope(R"({"v":1,"seq":10,"pages":[]})"),
         "Payload signature check failed. Refusing to install unverified code."},
    };
    for (const auto& c : cases) {
        server.on("/press/index.json", Reply{.body = c.body});
        auto got = sync_press_library(ctx);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(launch_error_text(got.error()), c.error) << c.name;
        EXPECT_EQ(press_outcome_text(got), "library not updated: " + c.error);
        EXPECT_TRUE(fs::exists(pages / good.name())) << c.name;
        EXPECT_EQ(*read_seq_guard(press_guard_path(home.folders())), 9u) << c.name;
    }
    server.on("/press/index.json", Reply{.body = std::string(kPressIndexMaxBytes + 1, ' ')});
    auto big = sync_press_library(ctx);
    ASSERT_FALSE(big);
    EXPECT_TRUE(launch_error_text(big.error()).ends_with("is larger than expected"));
}

TEST_F(PressSync, FetchRefusesPlainHttpWithoutARequest) {
    TestServer plain(TestServer::Mode::Plain);
    auto got = fetch_press_bytes(ctx, plain.url("/press/index.json"), 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(launch_error_text(got.error()), "refusing a non-https press URL: " + plain.url("/press/index.json"));
    EXPECT_EQ(plain.count("/press/index.json"), 0u);
    auto missing = fetch_press_bytes(ctx, server.url("/nothing"), 100);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<err::HttpStatus>(missing.error()));
}

}  // namespace
}  // namespace cvh::content
