#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "core/session_log.hpp"
#include "fake_clock.hpp"
#include "temp_home.hpp"

using namespace cvh;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kWall = 1741064767089;  // 2025-03-04T05:06:07.089Z

// The file's bytes, empty when there is none.
std::string read_or_empty(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string();
}

TEST(SessionLogRecord, ExampleLine) {
    EXPECT_EQ(format_session_record(kWall, 1234, "download", "Syncing the patch payload"),
              "2025-03-04T05:06:07.089Z  + 1.234s  [download ] Syncing the patch payload\n");
}

TEST(SessionLogRecord, Fields) {
    struct Case {
        std::uint64_t wall;
        std::uint64_t elapsed;
        std::string tag;
        std::string message;
        std::string line;
    };
    const Case cases[] = {
        {kWall, 12345, "x", "m", "2025-03-04T05:06:07.089Z  +12.345s  [x        ] m\n"},
        {kWall, 123456, "x", "m", "2025-03-04T05:06:07.089Z  +123.456s  [x        ] m\n"},
        {kWall, 5, "x", "m", "2025-03-04T05:06:07.089Z  + 0.005s  [x        ] m\n"},
        {kWall, 0, "session", "launcher 0.8.0 play run",
         "2025-03-04T05:06:07.089Z  + 0.000s  [session  ] launcher 0.8.0 play run\n"},
        {kWall, 1000, "preflight", "m", "2025-03-04T05:06:07.089Z  + 1.000s  [preflight] m\n"},
        {kWall, 1000, "join-failed", "m", "2025-03-04T05:06:07.089Z  + 1.000s  [join-failed] m\n"},
        {kWall, 999999999, "x", "", "2025-03-04T05:06:07.089Z  +999999.999s  [x        ] \n"},
        {0, 0, "x", "two\nlines", "1970-01-01T00:00:00.000Z  + 0.000s  [x        ] two\nlines\n"},
        {951782400000 + 86399999, 0, "x", "m", "2000-02-29T23:59:59.999Z  + 0.000s  [x        ] m\n"},
        {253402300799999, 0, "x", "m", "9999-12-31T23:59:59.999Z  + 0.000s  [x        ] m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(format_session_record(c.wall, c.elapsed, c.tag, c.message), c.line);
    }
}

struct FakeApp final : AppHandle {
    explicit FakeApp(Folders f) : folders(std::move(f)) {}
    Folders folders;
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;  // name, compact payload
    std::vector<std::string> log_at_emit;                     // the session log when each event came
    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(m);
        events.emplace_back(event, payload.dump());
        log_at_emit.push_back(read_or_empty(session_log_path(folders)));
    }
    std::optional<fs::path> pick_folder(const std::string&, const std::optional<fs::path>&) override {
        return std::nullopt;
    }
};

TEST(SessionLog, NoRuntimeFolderWritesNothing) {
    test::TempHome t;
    append_session_log(t.context(), "session", "nothing here");
    EXPECT_FALSE(fs::exists(session_log_path(t.folders())));
    EXPECT_FALSE(fs::exists(t.folders().runtime()));
}

// The process-wide clock is shared by the tests below, so they run in one test in order.
TEST(SessionLog, RunsRecordsAndSinks) {
    test::TempHome t;
    auto clock = std::make_shared<cvh::testing::FakeClock>();
    Context ctx = t.context();
    ctx.clock = clock;
    const Folders& f = t.folders();
    EXPECT_EQ(session_log_path(f), t.data_dir() / "runtime" / "session.log");

    // Before the first play run of the process every record shows + 0.000s.
    ASSERT_FALSE(ensure_dir(f.runtime()));
    append_session_log(ctx, "press", "before any run");
    std::string before = read_or_empty(session_log_path(f));
    ASSERT_EQ(before.size(), 24 + 2 + 8 + 2 + 11 + 1 + 14 + 1);
    EXPECT_EQ(before.substr(24), "  + 0.000s  [press    ] before any run\n");
    EXPECT_EQ(before[10], 'T');
    EXPECT_EQ(before[23], 'Z');

    // A run: the old log moves to session-prev.log, the first record is the run's.
    ASSERT_TRUE(fs::remove_all(f.runtime()) > 0);
    begin_session_log_run(ctx, "0.8.0");
    std::string first = read_or_empty(session_log_path(f));
    EXPECT_NE(first.find("  [session  ] launcher 0.8.0 play run\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(session_prev_log_path(f)));
    append_session_log(ctx, "live", "second record");
    const std::string run1 = read_or_empty(session_log_path(f));
    EXPECT_NE(run1.find("[live     ] second record\n"), std::string::npos);

    begin_session_log_run(ctx, "0.8.0");
    EXPECT_EQ(read_or_empty(session_prev_log_path(f)), run1);
    begin_session_log_run(ctx, "0.8.0");
    const std::string prev = read_or_empty(session_prev_log_path(f));
    EXPECT_EQ(std::count(prev.begin(), prev.end(), '\n'), 1);  // only the run before, not run1

    // The elapsed time counts from the run's start.
    {
        auto g = lock_session_clock();
        ASSERT_TRUE(g.start.has_value());
        g.start = clock->steady_now() - std::chrono::milliseconds(61500);
    }
    EXPECT_GE(session_elapsed_millis(*clock), 61500u);
    append_session_log(ctx, "stamp", "later");
    const std::string later = read_or_empty(session_log_path(f));
    EXPECT_NE(later.find("  +61.5"), std::string::npos);
    {
        auto g = lock_session_clock();  // a start in the future reads as 0
        g.start = clock->steady_now() + std::chrono::hours(1);
    }
    EXPECT_EQ(session_elapsed_millis(*clock), 0u);
    {
        auto g = lock_session_clock();
        g.start = clock->steady_now();
    }

    // Sinks: each step is logged before the page hears of it.
    ASSERT_FALSE(remove_file_if_present(session_log_path(f)));
    auto app = std::make_shared<FakeApp>(f);
    EmitProgressStep emit(app);
    LoggedProgressStep logged(ctx, emit);
    logged.step("repair", "Checking for a previous session");
    ProgressDownload download(logged);
    download.report("Syncing patch file 1 of 2 (1.0 MB)");
    ASSERT_EQ(app->events.size(), 2u);
    EXPECT_EQ(app->events[0].first, "play-progress");
    EXPECT_EQ(app->events[0].second, R"({"step":"repair","detail":"Checking for a previous session"})");
    EXPECT_EQ(app->events[1].second, R"j({"step":"download","detail":"Syncing patch file 1 of 2 (1.0 MB)"})j");
    EXPECT_NE(app->log_at_emit[0].find("[repair   ] Checking for a previous session\n"), std::string::npos);
    EXPECT_NE(app->log_at_emit[1].find("[download ] Syncing patch file 1 of 2 (1.0 MB)\n"), std::string::npos);

    // A null handle and an undeliverable payload are dropped silently.
    EmitProgressStep nowhere(nullptr);
    nowhere.step("x", "y");
    EmitProgressStep bad(app);
    bad.step("x", "\xFF");  // the fake's dump() throws on invalid UTF-8: ignored
    EXPECT_EQ(app->events.size(), 2u);

    // Many threads append whole records.
    ASSERT_FALSE(remove_file_if_present(session_log_path(f)));
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([k, &ctx] {
            for (int i = 0; i < 200; ++i) append_session_log(ctx, "live", "thread " + std::to_string(k));
        });
    for (auto& th : threads) th.join();
    const std::string all = read_or_empty(session_log_path(f));
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 800);
}

TEST(SessionLog, TransferProgressIsThrottledAndNotLogged) {
    test::TempHome t;
    cvh::testing::FakeClock clock;
    Context ctx = t.context();
    ASSERT_FALSE(ensure_dir(t.folders().runtime()));
    auto app = std::make_shared<FakeApp>(t.folders());
    EmitProgressStep emit(app);
    LoggedProgressStep logged(ctx, emit);
    ThrottledBytes bytes(logged, clock, std::chrono::milliseconds(250), "download", "Syncing patch file 1 of 1");
    bytes.update(0, 1000);       // the first report passes
    bytes.update(100, 1000);     // too soon
    clock.advance(std::chrono::milliseconds(249));
    bytes.update(200, 1000);     // still too soon
    clock.advance(std::chrono::milliseconds(1));
    bytes.update(300, 1000);     // a full interval later
    bytes.update(1000, 1000);    // the end always passes
    bytes.update(5, std::nullopt);
    ASSERT_EQ(app->events.size(), 3u);
    EXPECT_EQ(app->events[0].second, R"({"step":"download","detail":"Syncing patch file 1 of 1","done":0,"total":1000})");
    EXPECT_EQ(app->events[1].second, R"({"step":"download","detail":"Syncing patch file 1 of 1","done":300,"total":1000})");
    EXPECT_EQ(app->events[2].second, R"({"step":"download","detail":"Syncing patch file 1 of 1","done":1000,"total":1000})");
    EXPECT_FALSE(fs::exists(session_log_path(t.folders()))) << "byte counts are not session-log records";
}

}  // namespace
