#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <vector>

#include <fmt/format.h>

#include "content/news.hpp"
#include "content_support.hpp"
#include "steam_fixtures.hpp"

namespace cvh::content {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using test::Reply;
using test::TestServer;

std::string rss(const std::string& items) { return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel>" + items + "</channel></rss>"; }

TEST(NewsFeed, EdgeCases) {
    struct Case {
        std::string name;
        std::string feed;
        std::vector<std::vector<std::string>> items;  // title, url, date, excerpt, image, tag
    };
    std::string ten;
    for (int i = 1; i <= 10; ++i)
        ten += i == 2 ? "<item><description>no title, no link</description></item>"
                      : fmt::format("<item><title>T{}</title><link>https://x.test/{}</link></item>", i, i);
    const std::string long_text(300, 'a');
    const Case cases[] = {
        {"ten RSS items", rss(ten),
         {{"T1", "https://x.test/1", "", "", "", ""}, {"T3", "https://x.test/3", "", "", "", ""},
          {"T4", "https://x.test/4", "", "", "", ""}, {"T5", "https://x.test/5", "", "", "", ""},
          {"T6", "https://x.test/6", "", "", "", ""}, {"T7", "https://x.test/7", "", "", "", ""}}},
        {"escaped markup shows, escaped ampersand decodes",
         rss("<item><title>A &amp; B</title><link>https://x.test/a</link><pubDate> Mon, 1 Jan </pubDate>"
             "<description>&lt;b&gt;bold&lt;/b&gt; &amp;amp; more</description></item>"),
         {{"A &amp; B", "https://x.test/a", "Mon, 1 Jan", "<b>bold</b> &amp; more", "", ""}}},
        {"CDATA description with an image",
         rss("<item><title><![CDATA[ Patch  notes ]]></title><link>https://x.test/p</link>"
             "<description><![CDATA[<p>New <img src=\"https://x.test/i.png\"/>   map\n\t out</p>]]></description></item>"),
         {{"Patch  notes", "https://x.test/p", "", "New map out", "https://x.test/i.png", ""}}},
        {"media content wins over the body's image",
         rss("<item><title>M</title><link>https://x.test/m</link><description>&lt;img src=\"https://x.test/b.png\"&gt;</description>"
             "<media:content url=\"https://x.test/m.jpg\" medium=\"image\"/></item>"),
         {{"M", "https://x.test/m", "", "<img src=\"https://x.test/b.png\">", "https://x.test/m.jpg", ""}}},
        {"300 characters keep 220", rss("<item><title>L</title><description>" + long_text + "</description></item>"),
         {{"L", "", "", long_text.substr(0, 220), "", ""}}},
        {"Atom: empty link, then href",
         "<feed><entry><title>E</title><link></link><link rel=\"alternate\" href=\"https://x.test/e\"/>"
         "<updated>2025-01-02</updated><summary>S</summary></entry></feed>",
         {{"E", "https://x.test/e", "2025-01-02", "S", "", ""}}},
        {"only web addresses reach the page",
         rss("<item><title>J</title><link>javascript:alert(1)</link><enclosure url=\"file:///etc/passwd\"/></item>"),
         {{"J", "", "", "", "", ""}}},
        {"JSON under posts", R"({"posts":[{"title":"P","url":"https://x.test/p","tag":"dev","extra":1}]})",
         {{"P", "https://x.test/p", "", "", "", "dev"}}},
        {"JSON items not a list, news is", R"({"items":5,"news":[["N","https://x.test/n"]]})",
         {{"N", "https://x.test/n", "", "", "", ""}}},
        {"JSON item without url spoils the list", R"([{"title":"A","url":"https://x.test/a"},{"title":"B"}])", {}},
        {"JSON pairs", R"([["A","https://x.test/a"],["B","https://x.test/b","d","e","https://x.test/i.png","t"]])",
         {{"A", "https://x.test/a", "", "", "", ""}, {"B", "https://x.test/b", "d", "e", "https://x.test/i.png", "t"}}},
        {"seven elements", R"([["A","https://x.test/a","","","","",""]])", {}},
        {"repeated key in a bare list", R"([{"title":"A","title":"B","url":"https://x.test/a"}])", {}},
        {"repeated key inside a wrapper", R"({"items":[{"title":"A","title":"B","url":"https://x.test/a"}]})",
         {{"B", "https://x.test/a", "", "", "", ""}}},
        {"null value", R"([{"title":"A","url":"https://x.test/a","date":null}])", {}},
        {"broken JSON is never scanned", " \n{ <item><title>X</title></item>", {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        const auto got = parse_feed(c.feed);
        ASSERT_EQ(got.size(), c.items.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const auto& g = got[i];
            EXPECT_EQ((std::vector<std::string>{g.title, g.url, g.date, g.excerpt, g.image, g.tag}), c.items[i])
                << c.name << " #" << i;
        }
    }
    EXPECT_EQ(text_between("a<b>c</b>", "<b>", "</b>"), "c");
    EXPECT_FALSE(text_between("a<b>c", "<b>", "</b>"));
    EXPECT_FALSE(text_between("</b>a<b>c", "<B>", "</b>"));
}

// xmllint is a Linux program, which the Windows tests cannot start.
#ifndef _WIN32
// stdout of a program run from an argument list.
std::string output_of(const std::string& program, std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // xmllint ends its answer with a line feed.
    for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    if (out.ends_with('\n')) out.pop_back();
    return out;
}

TEST(NewsFeed, XmllintAgreesOnSimpleFeeds) {
    cvh::testing::TempHome home;
    const std::string feeds[] = {
        rss("<item><title>First</title><link>https://x.test/1</link></item>\n"
            "<item><title>Second &amp; last</title><link>https://x.test/2?a=1&amp;b=2</link></item>"),
        "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>Atom one</title>"
        "<link href=\"https://x.test/a\"/></entry><entry><title>Atom two</title><link href=\"https://x.test/b\"/></entry></feed>",
    };
    for (const auto& feed : feeds) {
        const fs::path file = home.home() / "feed.xml";
        write_bytes(file, feed);
        const bool atom = feed.find("<entry>") != std::string::npos;
        const auto items = parse_feed(feed);
        ASSERT_EQ(items.size(), 2u);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string node = atom ? fmt::format("(//*[local-name()='entry'])[{}]", i + 1)
                                          : fmt::format("(//item)[{}]", i + 1);
            const std::string title = output_of("/usr/bin/xmllint", {"--xpath", "string(" + node + "/*[local-name()='title'])", file.string()});
            const std::string link = output_of("/usr/bin/xmllint", {"--xpath",
                atom ? "string(" + node + "/*[local-name()='link']/@href)" : "string(" + node + "/link)", file.string()});
            // Titles are shown as written (not entity-decoded); xmllint decodes, so compare
            // against the decoded form where the feed escapes.
            std::string ours_title = items[i].title, ours_link = items[i].url;
            for (std::string* s : {&ours_title, &ours_link})
                for (std::size_t at; (at = s->find("&amp;")) != std::string::npos;) s->replace(at, 5, "&");
            EXPECT_EQ(ours_title, title);
            EXPECT_EQ(ours_link, link);
        }
    }
}
#endif

TEST(NewsFeed, CommandReadsTheFeedTheSignedManifestNames) {
    TestServer server;
    cvh::testing::TempHome home;
    Signer signer;
    ASSERT_TRUE(signer.ok());
    Context ctx = home.context();
    ctx.deployment.update_server = server.origin();
    ctx.deployment.extra_ca = TestServer::ca_file();
    ctx.deployment.manifest_key_hex = signer.public_hex();
    ctx.timings.fetch_retry_pause = std::chrono::milliseconds(1);
    const auto serve_manifest = [&](const std::string& news_url) {
        const std::string manifest =
            R"({"schema":1,"build":5,"builtAgainstJarSha256":")" + std::string(64, 'a') +
            R"(","classReleaseTarget":17,"server":{"host":"h","connectPort":1,"queryPort":2,"name":"n"},)"
            R"("requiredServerBuild":1,"files":[],"newsUrl":")" + json_escaped(news_url) + R"("})";
        server.on("/release/manifest.json", Reply{.body = manifest});
        server.on("/release/manifest.json.sig", Reply{.body = signer.sign(manifest)});
    };
    // Over https, whatever the status; the User-Agent is the launcher's.
    serve_manifest(server.url("/feed"));
    server.on("/feed", Reply{.status = 500, .body = R"([["Down","https://x.test/d"]])"});
    auto items = news_items(ctx);
    ASSERT_TRUE(items) << launch_error_text(items.error());
    EXPECT_EQ(items->dump(), R"([{"title":"Down","url":"https://x.test/d","date":"","excerpt":"","image":"","tag":""}])");
    EXPECT_EQ(server.requests("/feed")[0].values("User-Agent"), std::vector<std::string>{"CorvanthLauncher/0.1"});
    EXPECT_EQ(server.connections(), 1u);  // the manifest, its signature and the feed
    // A feed larger than any real one is cut off.
    server.on("/feed", Reply{.pattern_size = kNewsFeedMaxBytes + 1});
    auto big = news_items(ctx);
    ASSERT_FALSE(big);
    EXPECT_TRUE(launch_error_text(big.error()).ends_with("is larger than expected"));
    // A local file, with or without file://; the manifest names it in UTF-8, whatever the
    // system's own form of the name.
    const fs::path local = home.home() / u8"nouvelles d\u2019\u00e9t\u00e9.xml";
    write_bytes(local, rss("<item><title>Local</title></item>"));
    const std::u8string utf8 = local.u8string();
    const std::string local_text(utf8.begin(), utf8.end());
    std::vector<std::string> addresses{"file://" + local_text, local_text};
    if (!local_text.starts_with('/')) {  // a drive's path: its address puts a slash before it
        const std::u8string generic = local.generic_u8string();
        addresses.push_back("file:///" + std::string(generic.begin(), generic.end()));
    }
    for (const std::string& address : addresses) {
        serve_manifest(address);
        auto got = news_items(ctx);
        ASSERT_TRUE(got) << address;
        EXPECT_EQ((*got)[0]["title"], "Local");
    }
    serve_manifest((home.home() / "missing.xml").string());
    auto missing = news_items(ctx);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<err::Io>(missing.error()));
    serve_manifest("  ");
    EXPECT_EQ(news_items(ctx)->dump(), "[]");
}

}  // namespace
}  // namespace cvh::content
