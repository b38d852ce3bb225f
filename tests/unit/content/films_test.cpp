/*
 * Exercises the film downloads against a loopback update server: the signed index is fetched and
 * validated, the stored choices filter its films, and a sync brings the chosen files into the
 * game's video folder while keeping a ledger and a ready file in step. Tables of cases cover the
 * rules that need no server; the FilmsServer fixture supplies server, signer, install folder and
 * fake clock to the tests that transfer data. Retry pauses, throttling and refresh intervals go
 * through the context's clock, so tests can measure them without sitting them out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <variant>

#include <fmt/format.h>

#include "content/films_choice.hpp"
#include "content/films_index.hpp"
#include "content/films_sync.hpp"
#include "content/refresh.hpp"
#include "content/signed_index.hpp"
#include "content_support.hpp"
#include "core/session_log.hpp"
#include "fake_clock.hpp"
#include "payload/sha256.hpp"
#include "platform/files.hpp"
#include "steam_fixtures.hpp"

namespace cvh::content {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using test::Reply;
using test::TestServer;

// The number in lower-case hex, padded with zeros to 64 digits: the shape of a SHA-256 for tests
// that never hash any content.
std::string hex64(int n) { return fmt::format("{:064x}", n); }

Film film(std::string id, std::vector<payload::PayloadFile> files, bool copyrighted = false, std::string title = "",
          std::string rev = "") {
    return Film{std::move(id), std::move(title), copyrighted, std::move(rev), std::move(files)};
}
// Takes the size before the hash, because tests vary the size more often than the hash;
// PayloadFile itself holds path, hash, size, so the braces below reorder them.
payload::PayloadFile pf(std::string path, std::uint64_t size = 10, std::string sha = hex64(1)) {
    return {std::move(path), std::move(sha), size};
}

TEST(FilmsIndex, ValidationRules) {
    struct Case {
        std::string name;
        std::vector<Film> films;
        std::string error;
    };
    // Sixteen films of 4 GiB each come to exactly 64 GiB, the largest total still accepted. The
    // seventeenth adds a single byte and tips the list over.
    std::vector<Film> sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen.push_back(film(fmt::format("f{}", i), {pf(fmt::format("cvh/f{}/a.bk2", i), 4ull << 30, hex64(i))}));
    std::vector<Film> seventeen = sixteen;
    seventeen.push_back(film("g", {pf("cvh/g/a.ogg", 1)}));
    const std::string r = "video list refused: ";
    // A file must lie directly in cvh/<id>/ and have a name and a lower-case type. Where a case
    // breaks two rules, its text shows which is checked first: the 65-byte id also has the bad
    // path "x", yet the id is what gets reported. The size cases sit on the boundary, with 4 GiB
    // passing and one byte more refused.
    const Case cases[] = {
        {"empty", {}, ""},
        {"fine", {film("a-b_9", {pf("cvh/a-b_9/reel.part1.ogg"), pf("cvh/a-b_9/x.srt", 4ull << 30)})}, ""},
        {"dot in id", {film("intro.2", {pf("cvh/intro.2/a.bk2")})}, r + "bad or repeated film id \"intro.2\""},
        {"upper case id", {film("Intro", {pf("cvh/Intro/a.bk2")})}, r + "bad or repeated film id \"Intro\""},
        {"empty id", {film("", {pf("cvh//a.bk2")})}, r + "bad or repeated film id \"\""},
        {"65-byte id", {film(std::string(65, 'a'), {pf("x")})}, r + "bad or repeated film id \"" + std::string(65, 'a') + "\""},
        {"repeated id", {film("a", {pf("cvh/a/1.bk2")}), film("a", {pf("cvh/a/2.bk2")})}, r + "bad or repeated film id \"a\""},
        {"no files", {film("a", {})}, r + "a lists no files"},
        {"upper case type", {film("intro", {pf("cvh/intro/reel.BK2")})}, r + "bad or repeated path \"cvh/intro/reel.BK2\""},
        {"bare type", {film("intro", {pf("cvh/intro/.bk2")})}, r + "bad or repeated path \"cvh/intro/.bk2\""},
        {"no type", {film("intro", {pf("cvh/intro/reel")})}, r + "bad or repeated path \"cvh/intro/reel\""},
        {"deeper", {film("intro", {pf("cvh/intro/sub/reel.bk2")})}, r + "bad or repeated path \"cvh/intro/sub/reel.bk2\""},
        {"CVH", {film("intro", {pf("CVH/intro/reel.bk2")})}, r + "bad or repeated path \"CVH/intro/reel.bk2\""},
        {"other film's folder", {film("intro", {pf("cvh/outro/reel.bk2")})}, r + "bad or repeated path \"cvh/outro/reel.bk2\""},
        {"climbing out", {film("intro", {pf("cvh/intro/../../x.bk2")})}, r + "bad or repeated path \"cvh/intro/../../x.bk2\""},
        {"repeated path", {film("a", {pf("cvh/a/1.bk2"), pf("cvh/a/1.bk2")})}, r + "bad or repeated path \"cvh/a/1.bk2\""},
        {"upper-case hash", {film("a", {pf("cvh/a/1.bk2", 1, "A" + hex64(1).substr(1))})}, r + "cvh/a/1.bk2 has an impossible hash or size"},
        {"63-digit hash", {film("a", {pf("cvh/a/1.bk2", 1, hex64(1).substr(1))})}, r + "cvh/a/1.bk2 has an impossible hash or size"},
        {"size 0", {film("a", {pf("cvh/a/1.bk2", 0)})}, r + "cvh/a/1.bk2 has an impossible hash or size"},
        {"over 4 GiB", {film("a", {pf("cvh/a/1.bk2", (4ull << 30) + 1)})}, r + "cvh/a/1.bk2 has an impossible hash or size"},
        {"64 GiB", sixteen, ""},
        {"over 64 GiB", seventeen, r + "the films add up to more than any real library"},
    };
    for (const auto& c : cases) {
        auto got = validate_films_index(c.films);
        if (c.error.empty()) {
            // gtest evaluates the streamed message only when the check fails, so got.error() is
            // not touched on a valid list.
            EXPECT_TRUE(got) << c.name << ": " << launch_error_text(got.error());
        } else {
            // ASSERT rather than EXPECT, because the next line reads the error, which an accepted
            // list does not have.
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(launch_error_text(got.error()), c.error) << c.name;
        }
    }
    EXPECT_EQ(film_file_path("/g", "cvh/intro/reel1.bk2"), fs::path("/g/cvh/intro/reel1.bk2"));
}

TEST(FilmsIndex, ReadsRecords) {
    auto index = read_films_index(R"({"v":1,"seq":2,"films":[{"id":"a","files":[["cvh/a/1.bk2",")" + hex64(1) +
                                  R"(",5]]},["b","B",false,"r2",[{"path":"cvh/b/1.ogg","sha256":")" + hex64(2) +
                                  R"(","size":1}]]]})");
    ASSERT_TRUE(index) << launch_error_text(index.error());
    ASSERT_EQ(index->films.size(), 2u);
    EXPECT_TRUE(index->films[0].copyrighted);
    EXPECT_EQ(index->films[0].title, "");
    EXPECT_EQ(index->films[1].rev, "r2");
    EXPECT_FALSE(index->films[1].copyrighted);
    // The id BAD would be refused as well, so the text shows that the version is judged before the
    // films.
    auto v2 = read_films_index(R"({"v":2,"seq":2,"films":[{"id":"BAD","files":[]}]})");
    EXPECT_EQ(launch_error_text(v2.error()), "video list refused: unknown index version 2");
    // A repeated key makes the whole index bad JSON, instead of one of the two values silently
    // winning.
    auto dup = read_films_index(R"({"v":1,"seq":2,"films":[{"id":"a","id":"b","files":[]}]})");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(std::holds_alternative<err::BadGameJson>(dup.error()));
}

// The update server's films folder on the loopback, a signer for the manifest key, and a
// game install.
class FilmsServer : public ::testing::Test {
protected:
    TestServer server;
    // Declared before ctx and install, which are initialised from it.
    cvh::testing::TempHome home;
    Signer signer;
    // Kept here as well as in ctx, so that a test can read how much time the code under test spent
    // sleeping.
    std::shared_ptr<cvh::testing::FakeClock> clock = std::make_shared<cvh::testing::FakeClock>();
    Context ctx = home.context();
    fs::path install = home.home() / "game";
    fs::path videos = install / "media" / "videos";
    // Signed together with the payload but not sent in the envelope, so both sides must use the
    // same text for a signature to match.
    const std::string prefix = "cvh-films-index-v1:";

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // signer that was not made.
        ASSERT_TRUE(signer.ok());
        ctx.deployment.update_server = server.origin();
        ctx.deployment.extra_ca = TestServer::ca_file();
        ctx.deployment.manifest_key_hex = signer.public_hex();
        ctx.deployment.films_prefix = prefix;
        ctx.clock = clock;
        // No test here waits for a time-out: both only end a hang, and a busy machine
        // (Wine above all) may well leave a loopback answer unread for seconds.
        ctx.timings.download_connect_timeout = std::chrono::seconds(30);
        ctx.timings.download_read_timeout = std::chrono::seconds(30);
        fs::create_directories(ctx.folders.data / "runtime");
    }
    void publish_index(const std::string& json) {
        server.on("/release/films/index.json", Reply{.body = signer.envelope(json, prefix)});
    }
    // A film file served under its hash.
    payload::PayloadFile serve(const std::string& path, const std::string& bytes) {
        // The address holds the hash of the content, not the path, so files with equal bytes would
        // share one address.
        server.on("/release/films/" + sha_of(bytes), Reply{.body = bytes});
        return {path, sha_of(bytes), bytes.size()};
    }
    // Empty while no log file exists, which the refresh test uses to show that nothing was logged.
    std::string log() const { return read_bytes(session_log_path(ctx.folders)); }
};

TEST_F(FilmsServer, IndexFetchVerifiesAndGuards) {
    const std::string one = R"({"v":1,"seq":5,"films":[{"id":"a","files":[{"path":"cvh/a/1.bk2","sha256":")" + hex64(1) +
                            R"(","size":3}]}]})";
    // Not published: an empty list, nothing recorded.
    auto none = sync_films_index(ctx);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(fs::exists(films_guard_path(ctx.folders)));

    publish_index(one);
    auto got = sync_films_index(ctx);
    ASSERT_TRUE(got) << launch_error_text(got.error());
    ASSERT_EQ(got->size(), 1u);
    // An accepted index leaves its sequence number behind; the refusals below are measured against
    // this 5.
    EXPECT_EQ(*read_seq_guard(films_guard_path(ctx.folders)), 5u);
    // The request carries a query, but the server's replies and counts go by the path alone.
    EXPECT_TRUE(server.requests("/release/films/index.json").back().target.starts_with("/release/films/index.json?t="));

    struct Case {
        std::string name;
        std::string body;
        std::string error;
    };
    const std::string sig_text = "Payload signature check failed. Refusing to install unverified code.";
    // Each body fails at a different stage. The bad film matters most for the guard: its index is
    // properly signed and numbered 9, and if that number were recorded before the films are
    // validated, a good index 6 published later would be refused as older.
    const Case cases[] = {
        {"without the prefix", signer.envelope(one), sig_text},
        {"older", signer.envelope(R"({"v":1,"seq":4,"films":[]})", prefix),
         "video list refused: index 4 is older than 5, already seen"},
        {"bad film", signer.envelope(R"({"v":1,"seq":9,"films":[{"id":"A","files":[]}]})", prefix),
         "video list refused: bad or repeated film id \"A\""},
        {"over 4 MiB", std::string(kFilmsIndexMaxBytes + 1, ' '), "video list refused: the index is larger than any real one"},
    };
    for (const auto& c : cases) {
        server.on("/release/films/index.json", Reply{.body = c.body});
        auto r = sync_films_index(ctx);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(launch_error_text(r.error()), c.error) << c.name;
        EXPECT_EQ(*read_seq_guard(films_guard_path(ctx.folders)), 5u) << c.name;
    }
    // Exactly 4 MiB is read (and then refused only as an envelope).
    server.on("/release/films/index.json", Reply{.body = std::string(kFilmsIndexMaxBytes, ' ')});
    EXPECT_TRUE(std::holds_alternative<err::SignatureInvalid>(sync_films_index(ctx).error()));
    // Unlike an index that is not published, which gives an empty list, a server error is passed
    // on as a failure.
    server.on("/release/films/index.json", Reply{.status = 500});
    EXPECT_TRUE(std::holds_alternative<err::HttpStatus>(sync_films_index(ctx).error()));
}

TEST(FilmsChoices, ReadingRulesAndCommands) {
    cvh::testing::TempHome home;
    Context ctx = home.context();
    const auto file = films_choice_path(ctx.folders);
    struct Case {
        std::string text;
        // Three states each: no value means that the question has not been answered, which differs
        // from an answer of false.
        std::optional<bool> skip, background;
    };
    const Case cases[] = {
        {"  copyrighted \t=  skip \r\nbackground=on\r\n", true, true},
        {"Copyrighted=skip\nbackground=ON\n", std::nullopt, std::nullopt},
        {"background=on\nbackground=maybe\n", std::nullopt, true},
        {"background=on\nbackground=off", std::nullopt, false},
        {"copyrighted=keep\nnoise\n=x\n", false, std::nullopt},
        {"copyrighted=skip\xff\n", std::nullopt, std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        write_bytes(file, c.text);
        const auto got = read_films_choice(ctx.folders);
        EXPECT_EQ(got.skip_copyrighted, c.skip) << c.text;
        EXPECT_EQ(got.background, c.background) << c.text;
    }
    fs::remove(file);
    EXPECT_EQ(get_films_choices(ctx)->dump(), R"({"skipCopyrighted":null,"background":null})");
    auto set = set_films_choices(ctx, false, true);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->dump(), R"({"skipCopyrighted":false,"background":true})");
    // Both answers are written in the words the reader accepts, keep standing for false, with one
    // CR LF line each.
    EXPECT_EQ(read_bytes(file), "copyrighted=keep\r\nbackground=on\r\n");

    const std::vector<Film> three = {film("a", {pf("cvh/a/1.bk2")}), film("b", {pf("cvh/b/1.bk2")}, true),
                                     film("c", {pf("cvh/c/1.bk2")})};
    auto skipped = choose_films(three, true);
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].id, "a");
    EXPECT_EQ(skipped[1].id, "c");
    EXPECT_EQ(choose_films(three, false).size(), 3u);
}

TEST(FilmsReady, TextAndWriteOnlyOnChange) {
    cvh::testing::TempHome home;
    Context ctx = home.context();
    // Film a has no rev and b has one: the ready line is always id, colon, rev, so a's line ends
    // in a bare colon.
    const std::vector<Film> chosen = {film("a", {pf("cvh/a/1.bk2", 10, hex64(1))}, false, "", ""),
                                      film("b", {pf("cvh/b/1.bk2", 10, hex64(2))}, false, "", "r7")};
    InstallLedger ledger;
    EXPECT_EQ(films_ready_text(chosen, ledger, std::nullopt), "");
    publish_films_ready(ctx, chosen, ledger, std::nullopt);
    EXPECT_EQ(read_bytes(films_ready_path(ctx.folders)), "");
    // No film file exists on disk in this test. Readiness comes from the ledger alone, by
    // comparing the recorded hash with the one the film lists.
    ledger["cvh/a/1.bk2"] = {hex64(1), 10, 1};
    ledger["cvh/b/1.bk2"] = {hex64(3), 10, 1};  // recorded with another hash: not ready
    // Film b is named as the one being fetched, so it gets a downloading line in place of a ready
    // line.
    EXPECT_EQ(films_ready_text(chosen, ledger, std::string("b")), "ready=a:\r\ndownloading=b\r\n");
    ledger["cvh/b/1.bk2"].sha256 = hex64(2);
    publish_films_ready(ctx, chosen, ledger, std::nullopt);
    EXPECT_EQ(read_bytes(films_ready_path(ctx.folders)), "ready=a:\r\nready=b:r7\r\n");
    // Unchanged: not written again.
    fs::permissions(films_ready_path(ctx.folders).parent_path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    const auto before = fs::last_write_time(films_ready_path(ctx.folders));
    publish_films_ready(ctx, chosen, ledger, std::nullopt);
    EXPECT_EQ(fs::last_write_time(films_ready_path(ctx.folders)), before);
    // Write permission is given back so that the temporary home can be deleted afterwards.
    fs::permissions(films_ready_path(ctx.folders).parent_path(), fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(FilmsServer, InstallAdoptsFetchesAndRecords) {
    const std::string reel = test::pattern_bytes(300'000), subs = "1\n00:00 --> 00:01\nhello\n", other = "other reel";
    const auto f_reel = serve("cvh/news/reel.bk2", reel);
    const auto f_subs = serve("cvh/news/reel.srt", subs);
    const auto f_other = serve("cvh/extra/a.ogg", other);
    const std::vector<Film> chosen = {film("news", {f_reel, f_subs}, false, "Newsreel", "3"), film("extra", {f_other})};
    write_bytes(videos / "cvh/extra/a.ogg", other);                                 // copied in by hand: adopted
    write_bytes(videos / "cvh/news/reel.srt", std::string(subs.size(), '?'));       // right size, wrong content
    write_bytes(videos / "cvh/news/reel.bk2.99999999-0.part", "left by a killed run");  // a leftover part
    write_bytes(videos / "cvh/news/reel.bk2.part", "left by an earlier fetch");        // under the film's name

    // Keeps every step as "tag|text" and drops the byte counts, which this test does not check.
    struct Steps : ProgressSink {
        std::vector<std::string> steps;
        void step(std::string_view tag, std::string_view d) override { steps.push_back(std::string(tag) + "|" + std::string(d)); }
        void bytes(std::string_view, std::string_view, std::uint64_t, std::optional<std::uint64_t>) override {}
    } sink;
    // Of three files, two are fetched. The hand-copied a.ogg matches its hash and is adopted, so
    // both films end up ready while the byte total covers only the reel and the subtitles.
    auto report = sync_films(ctx, install, chosen, SyncOptions{}, sink);
    ASSERT_TRUE(report) << launch_error_text(report.error());
    EXPECT_EQ(films_report_text(*report),
              fmt::format("Report {{ films: 2, ready: 2, downloaded: 2, deferred: 0, bytes: {}, removed: 0, failed: [] }}",
                          reel.size() + subs.size()));
    EXPECT_EQ(read_bytes(videos / "cvh/news/reel.bk2"), reel);
    EXPECT_EQ(read_bytes(videos / "cvh/news/reel.srt"), subs);
    EXPECT_FALSE(fs::exists(videos / "cvh/news/reel.bk2.99999999-0.part"));
    EXPECT_FALSE(fs::exists(videos / "cvh/news/reel.bk2.part"));
    // Adoption needs no request at all.
    EXPECT_EQ(server.count("/release/films/" + f_other.sha256), 0u);
    // One step for each fetched file; the adopted one is not announced.
    ASSERT_EQ(sink.steps.size(), 2u);
    EXPECT_EQ(sink.steps[0], "films|Video 'Newsreel': file 1 of 2 (0.3 MB of 0.3 MB left)");
    EXPECT_EQ(read_bytes(films_ready_path(ctx.folders)), "ready=news:3\r\nready=extra:\r\n");
    const std::string ledger = read_bytes(films_ledger_path(ctx.folders));
    // Entries are grouped by install folder and then by film path; cvh/extra stands first although
    // news was chosen first. The comparison stops at the mtime because its value differs from run
    // to run.
    EXPECT_TRUE(ledger.starts_with("{\n  \"installs\": {\n    \"" + json_escaped(install.string()) + "\": {\n      \"cvh/extra/a.ogg\": {\n"
                                   "        \"sha256\": \"" + f_other.sha256 + "\",\n        \"size\": 10,\n"
                                   "        \"mtime\": "))
        << ledger;

    // In place by the ledger: not read (content changed behind the same size and time
    // stays), not fetched; the ledger is written all the same.
    const fs::path target = videos / "cvh/news/reel.bk2";
    // Noted before the overwrite and put back after it, so size and time still agree with the
    // ledger although every byte has changed.
    const WriteTime installed_at = write_time(target);
    write_bytes(target, std::string(reel.size(), 'z'));
    ASSERT_TRUE(set_write_time(target, installed_at));
    fs::remove(films_ready_path(ctx.folders));
    fs::remove(films_ledger_path(ctx.folders).string() + ".tmp");
    // Set back first, so that a rewrite within the same millisecond shows as well.
    const fs::path ledger_file = films_ledger_path(ctx.folders);
    ASSERT_TRUE(set_write_time(ledger_file, later_by(write_time(ledger_file), -std::chrono::hours(1))));
    const auto ledger_time = platform::regular_file_info(ledger_file)->mtime_millis;
    auto again = sync_films(ctx, install, chosen, SyncOptions{}, null_progress());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ready, 2u);
    EXPECT_EQ(again->downloaded, 0u);
    // Still the single request from the first sync.
    EXPECT_EQ(server.count("/release/films/" + f_reel.sha256), 1u);
    // The z bytes survive only because the file was not hashed; reading it would have exposed the
    // mismatch.
    EXPECT_EQ(read_bytes(target), std::string(reel.size(), 'z'));
    EXPECT_NE(platform::regular_file_info(ledger_file)->mtime_millis, ledger_time);

    // Touched: hashed once, found different, fetched again.
    touch_now(target);
    // The new time no longer matches the ledger, so the hash decides, and only the reel has to be
    // fetched.
    ASSERT_EQ(sync_films(ctx, install, chosen, SyncOptions{}, null_progress())->downloaded, 1u);
    EXPECT_EQ(read_bytes(target), reel);
}

TEST_F(FilmsServer, FailuresDeferralAndStaleRemoval) {
    const std::string good = "good reel", bad_served = "evil reel";
    const auto f_good = serve("cvh/a/1.bk2", good);
    // The size is that of the body actually served, so the download passes the length check and
    // fails on the hash alone.
    payload::PayloadFile f_bad{"cvh/b/1.bk2", sha_of("the signed one"), bad_served.size()};
    server.on("/release/films/" + f_bad.sha256, Reply{.body = bad_served});
    payload::PayloadFile f_gone{"cvh/c/1.ogg", hex64(9), 4};  // 404
    const std::vector<Film> all = {film("a", {f_good}), film("b", {f_bad}), film("c", {f_gone})};

    // Deferred: nothing fetched, the films with missing files counted.
    auto later = sync_films(ctx, install, all, SyncOptions{.download_now = false}, null_progress());
    ASSERT_TRUE(later);
    // Counts films, not files; each of the three has its only file missing.
    EXPECT_EQ(later->deferred, 3u);
    EXPECT_EQ(server.count("/release/films/" + f_good.sha256), 0u);

    // Six bytes where nine are listed, so the file is not adopted, and its content shows later
    // whether the failed download touched it.
    write_bytes(videos / "cvh/b/1.bk2", "before");
    auto report = sync_films(ctx, install, all, SyncOptions{}, null_progress());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->downloaded, 1u);
    // Film a is ready although b and c fail: one film's failure does not end the run, and the
    // failures are listed in film order.
    EXPECT_EQ(report->ready, 1u);
    EXPECT_EQ(report->deferred, 0u);
    ASSERT_EQ(report->failed.size(), 2u);
    EXPECT_EQ(report->failed[0],
              fmt::format("cvh/b/1.bk2: hash {} does not match the signed {}", sha_of(bad_served).substr(0, 12),
                          f_bad.sha256.substr(0, 12)));
    EXPECT_TRUE(report->failed[1].starts_with("cvh/c/1.ogg: ")) << report->failed[1];
    EXPECT_NE(report->failed[1].find("404"), std::string::npos) << report->failed[1];
    EXPECT_EQ(server.count("/release/films/" + f_gone.sha256), 1u);  // a 404 is not retried
    EXPECT_EQ(read_bytes(videos / "cvh/b/1.bk2"), "before");
    // Exactly one entry in the folder, so the refused download left no part file beside the old
    // one.
    EXPECT_EQ(std::distance(fs::directory_iterator(videos / "cvh/b"), fs::directory_iterator()), 1);

    // Another install's entries, an edited file and a ledger key pointing outside the
    // video folder: only the unchanged file of this install goes.
    const std::string ledger_path = films_ledger_path(ctx.folders).string();
    // Records the file's size and time at the moment of the call, so an entry made before an edit
    // no longer fits afterwards. The doubled braces are fmt's way of writing literal ones.
    const auto entry_for = [](const fs::path& file, const std::string& sha) {
        return fmt::format(R"({{"sha256":"{}","size":{},"mtime":{}}})", sha, fs::file_size(file),
                           write_time_millis(file));
    };
    const fs::path outside = home.home() / "precious.bk2";
    write_bytes(outside, "keep me");
    write_bytes(videos / "cvh/z/edited.ogg", "edited");
    // The last key climbs three folders up from game/media/videos and so reaches precious.bk2 in
    // the home folder. Its size and time are recorded correctly, which leaves the path itself as
    // the only reason not to delete that file.
    const std::string ledger = fmt::format(
        R"({{"installs":{{"/other/install":{{"cvh/a/1.bk2":{}}},"{}":{{"cvh/a/1.bk2":{},"cvh/z/edited.ogg":{},"../../../precious.bk2":{}}}}}}})",
        entry_for(outside, hex64(1)), json_escaped(install.string()), entry_for(videos / "cvh/a/1.bk2", f_good.sha256),
        entry_for(videos / "cvh/z/edited.ogg", hex64(2)), entry_for(outside, hex64(1)));
    write_bytes(videos / "cvh/z/edited.ogg", "EDITED");  // same size, but written after it was recorded
    // Five seconds are added because a quick rewrite could fall in the same millisecond as the
    // first write, and the ledger would then see no change.
    set_write_time(videos / "cvh/z/edited.ogg", later_by(write_time(videos / "cvh/z/edited.ogg"), std::chrono::seconds(5)));
    write_bytes(ledger_path, ledger);
    // With nothing chosen, all that the ledger records for this install is stale.
    auto emptied = sync_films(ctx, install, {}, SyncOptions{}, null_progress());
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->removed, 1u);
    EXPECT_FALSE(fs::exists(videos / "cvh/a"));  // its folder went with it
    EXPECT_EQ(read_bytes(outside), "keep me");
    EXPECT_EQ(read_bytes(videos / "cvh/z/edited.ogg"), "EDITED");
    const std::string after = read_bytes(ledger_path);
    // The other install's entries stay. This install's entries for the edited and the outside file
    // are dropped although both files remain, so later runs no longer treat them as installed by
    // the sync.
    EXPECT_NE(after.find("/other/install"), std::string::npos);
    EXPECT_EQ(after.find("precious"), std::string::npos);
    EXPECT_EQ(after.find("edited"), std::string::npos);
}

TEST_F(FilmsServer, ThrottleHoldsTheRateOnTheInjectedClock) {
    const std::string bytes = test::pattern_bytes(4u << 20);
    const auto f = serve("cvh/a/1.bk2", bytes);
    // fetch_film_file is called directly here, without the sync that otherwise prepares the film's
    // folder.
    fs::create_directories(videos / "cvh/a");
    const auto start = clock->steady_now();
    auto ok = fetch_film_file(ctx, server.url("/release/films/" + f.sha256), videos / "cvh/a/1.bk2", f,
                              Throttle{StopToken{}, 2'097'152});
    ASSERT_TRUE(ok) << launch_error_text(ok.error());
    const auto slept = clock->steady_now() - start;
    // 4 MiB at 2 MiB/s: due at 2 s; the last lead under 100 ms is not slept.
    EXPECT_GE(slept, std::chrono::milliseconds(1900));
    EXPECT_LE(slept, std::chrono::milliseconds(2000));
    EXPECT_EQ(read_bytes(videos / "cvh/a/1.bk2"), bytes);
}

TEST_F(FilmsServer, RetriesAndCaps) {
    const std::string bytes = "0123456789";
    const auto f = serve("cvh/a/1.bk2", bytes);
    const std::string url = server.url("/release/films/" + f.sha256);
    fs::create_directories(videos / "cvh/a");
    // The replies are given out in order, so the third attempt is the first to succeed.
    server.on("/release/films/" + f.sha256, std::vector<Reply>{{.status = 503}, {.status = 503}, {.body = bytes}});
    const auto start = clock->steady_now();
    ASSERT_TRUE(fetch_film_file(ctx, url, videos / "cvh/a/1.bk2", f, std::nullopt));
    EXPECT_EQ(clock->steady_now() - start, ctx.timings.fetch_retry_pause * 3);  // pauses of 1 and 2 units
    EXPECT_EQ(server.count("/release/films/" + f.sha256), 3u);

    // Eleven bytes where ten are signed: the transfer is refused for its length, and nothing is
    // left under the target name.
    server.on("/release/films/" + f.sha256, Reply{.body = bytes + "x"});
    auto longer = fetch_film_file(ctx, url, videos / "cvh/a/2.bk2", f, std::nullopt);
    ASSERT_FALSE(longer);
    EXPECT_EQ(launch_error_text(longer.error()), url + " is larger than signed");
    EXPECT_FALSE(fs::exists(videos / "cvh/a/2.bk2"));
}

// A clock whose pauses end the session: the game closes while a throttled transfer waits.
class ClosingClock final : public Clock {
public:
    // Copies of a stop source share one state, so a stop requested here is also seen by the token
    // the test took from its own copy.
    explicit ClosingClock(StopSource s) : source_(std::move(s)) {}
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    // Time stands still, so a throttled transfer is ahead of its schedule as soon as bytes arrive
    // and has to pause.
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::time_point{}; }
    bool sleep_for(std::chrono::steady_clock::duration, const StopToken&) const override {
        source_.request_stop();
        // False tells the caller that the pause was cut short by the stop.
        return false;
    }

private:
    StopSource source_;
};

TEST_F(FilmsServer, StopDuringATransferEndsTheRun) {
    const auto first = serve("cvh/a/1.bk2", test::pattern_bytes(2u << 20));
    const auto second = serve("cvh/a/2.bk2", test::pattern_bytes(1000));
    StopSource session;
    ctx.clock = std::make_shared<ClosingClock>(session);
    // One byte per second against a 2 MiB file, so the first pause comes during the transfer and
    // ends the session.
    const SyncOptions options{Throttle{session.token(), 1}, true, false};
    auto report = sync_films(ctx, install, {film("a", {first, second})}, options, null_progress());
    ASSERT_TRUE(report);
    // The interrupted file is the only failure listed; the second one is neither requested nor
    // reported.
    ASSERT_EQ(report->failed, std::vector<std::string>{"cvh/a/1.bk2: stopped: the game closed"});
    EXPECT_EQ(server.count("/release/films/" + first.sha256), 1u);  // no retry
    EXPECT_EQ(server.count("/release/films/" + second.sha256), 0u);
    EXPECT_FALSE(fs::exists(videos / "cvh/a/1.bk2"));
}

// A fake clock that ends the session once `limit` of its time has passed.
class LimitedClock final : public Clock {
public:
    LimitedClock(StopSource s, std::chrono::milliseconds limit) : source_(std::move(s)), limit_(limit) {}
    std::chrono::system_clock::time_point wall_now() const override { return inner_.wall_now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return inner_.steady_now(); }
    // Each sleep moves time by its full length at once, even past the limit. With a limit of 10 s
    // and a sleep of 30 s, elapsed_ becomes 30 s and the stop is requested.
    bool sleep_for(std::chrono::steady_clock::duration d, const StopToken& stop) const override {
        inner_.advance(d);
        elapsed_ += d;
        ++sleeps_;
        if (elapsed_ >= limit_) source_.request_stop();
        // Asked after the stop request above, so the sleep that crosses the limit already returns
        // false and the loop gets no further round.
        return !stop.stop_requested();
    }
    std::chrono::steady_clock::duration elapsed() const { return elapsed_; }
    int sleeps() const { return sleeps_; }

private:
    cvh::testing::FakeClock inner_;
    StopSource source_;
    std::chrono::milliseconds limit_;
    // Mutable because sleep_for is const in the Clock interface.
    mutable std::chrono::steady_clock::duration elapsed_{};
    mutable int sleeps_ = 0;
};

TEST_F(FilmsServer, RefreshLoopsFollowTheChoiceAndTheStopFlag) {
    publish_index(R"({"v":1,"seq":1,"films":[]})");
    // Stopped during the first wait: no sync, no log line.
    {
        StopSource s;
        // Shorter than the first wait of either loop. The press loop ends the session in its first
        // sleep, so the films loop starts with the stop already requested.
        auto c = std::make_shared<LimitedClock>(s, std::chrono::seconds(10));
        ctx.clock = c;
        press_refresh_loop(ctx, s.token());
        films_refresh_loop(ctx, s.token(), install);
        EXPECT_EQ(server.count("/press/index.json"), 0u);
        EXPECT_EQ(log(), "");
    }
    // Background downloads unanswered: the films index is never fetched.
    {
        StopSource s;
        // Time enough for rounds at 30, 330 and 630 s; the sleep that reaches 930 s ends the
        // session. No round may ask for the index while the choice is missing.
        ctx.clock = std::make_shared<LimitedClock>(s, std::chrono::seconds(30 + 300 * 3));
        films_refresh_loop(ctx, s.token(), install);
        EXPECT_EQ(server.count("/release/films/index.json"), 0u);
    }
    // Allowed: fetched at 30 s, then every 300 s; a run with nothing to do logs nothing.
    {
        ASSERT_TRUE(set_films_choices(ctx, false, true));
        StopSource s;
        // The limit is 631 s: fetches fall at 30, 330 and 630 s, and the next sleep passes the
        // limit, which makes three.
        ctx.clock = std::make_shared<LimitedClock>(s, std::chrono::seconds(30 + 300 * 2 + 1));
        films_refresh_loop(ctx, s.token(), install);
        EXPECT_EQ(server.count("/release/films/index.json"), 3u);
        EXPECT_EQ(log(), "");
    }
    // The press thread logs every run, failed or not. Each wait is one sleep that the stop
    // ends, not a wake-up every second to look at the flag.
    {
        StopSource s;
        // The limit is 241 s: runs fall at 120 and 240 s, and the third sleep, to 360 s, passes
        // the limit. That gives two requests and three sleeps.
        auto c = std::make_shared<LimitedClock>(s, std::chrono::seconds(120 * 2 + 1));
        ctx.clock = c;
        press_refresh_loop(ctx, s.token());
        EXPECT_EQ(server.count("/press/index.json"), 2u);
        EXPECT_EQ(c->sleeps(), 3);
        // Nothing is published under /press, so each run fails; only the start of the line is
        // compared, up to the server's address.
        EXPECT_NE(log().find("[press    ] library not updated: " + server.origin()), std::string::npos) << log();
    }
}

}  // namespace
}  // namespace cvh::content
