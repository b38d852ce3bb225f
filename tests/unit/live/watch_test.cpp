/*
 * Runs the segment fetcher, and then the whole watch thread, over real requests to a loopback
 * relay while a fake clock replaces the pauses between them. The relay holds published segments or
 * gives scripted replies, the fetcher turns them into segment, reset and end messages on a
 * channel, and status texts for the game go out through a separate link. Each test checks the
 * order of those messages, the texts, the request counts and, where pauses matter, how far the
 * fake clock moved.
 */
#include "live/watch.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "live/relay_client.hpp"
#include "live/segment.hpp"
#include "live_fixture.hpp"
#include "loopback_relay.hpp"

namespace cvh::live {
namespace {

using namespace std::chrono_literals;
using test::Reply;
const std::string kWatchId = "00000000000000000000000000000abc";
const std::string base = "/v1/live/" + kWatchId + "/";

// A segment without entries whose start tells which one it is.
std::string good_segment(std::uint32_t n) {
    LiveSegment s;
    s.seq = n;
    s.start = 1000 + n;
    s.duration = 2000;
    s.width = 16;
    s.height = 16;
    s.fps = 30;
    auto b = serialize_live_segment(s);
    return std::string(b.begin(), b.end());
}

// A message that is neither a segment nor a reset is reported as the end.
std::string describe(const WatchMsg& m) {
    if (auto* s = std::get_if<LiveSegment>(&m)) return fmt::format("seg {} CVHL{}", s->seq, s->start - 1000);
    return std::holds_alternative<WatchReset>(m) ? "reset" : "end";
}

// Runs the fetcher on a thread of its own against the loopback relay, with a fake clock.
struct WatchFixture : ::testing::Test {
    testing::LiveHome home;
    test::LoopbackRelay relay;
    std::shared_ptr<cvh::testing::FakeClock> clock = std::make_shared<cvh::testing::FakeClock>();
    Context ctx = home.relay_context(clock);
    StopSource stop;
    std::optional<RelayClient> client;
    mpsc::Receiver<Bytes> texts_rx;
    std::shared_ptr<Channel<WatchMsg>> out;
    std::thread thread;
    std::chrono::steady_clock::time_point started = clock->steady_now();

    // A small capacity lets a test hold the fetcher still, because it waits once the channel is
    // full.
    void start(std::size_t out_capacity = 100) {
        client.emplace(ctx, relay.base_url());
        auto [ltx, lrx] = mpsc::make_channel<Bytes>(10'000);
        out = std::make_shared<Channel<WatchMsg>>(out_capacity);
        texts_rx = std::move(lrx);
        // The link is moved into the thread, while the context, client and channel belong to the
        // fixture and must outlive it. The destructor joins before they go.
        thread = std::thread([this, l = LinkSender(std::move(ltx))]() mutable {
            fetch_segments(ctx, *client, kWatchId, stop.token(), l, out);
        });
    }
    void finish() {
        stop.request_stop();
        // Closing the receiver before the join releases a fetcher that is waiting for room in a
        // full channel; joining first could wait forever. A second call, as from the destructor,
        // finds nothing left to join.
        if (out) out->close_receiver();
        if (thread.joinable()) thread.join();
    }
    ~WatchFixture() override { finish(); }

    // The fetcher's messages until `last` (or its end).
    std::vector<std::string> messages_until(const std::string& last) {
        std::vector<std::string> got;
        WatchMsg m;
        // The 10 s are real time and apply to each message. A timeout or a closed channel ends the
        // list early, and the comparison in the test then shows what is missing.
        while (out->receive_for(10s, m) == ChannelResult::Item) {
            got.push_back(describe(m));
            if (got.back() == last) break;
        }
        return got;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> t;
        Bytes f;
        while (texts_rx.try_recv(f)) t.emplace_back(f.begin() + 5, f.end());
        return t;
    }
    // Real HTTPS requests on the loopback relay: under a sanitizer on a loaded machine a
    // dozen of them can take several seconds, so the bound is generous.
    template <class F>
    static bool eventually(F f) {
        // 6000 rounds of 5 ms give at least 30 s before giving up.
        for (int i = 0; i < 6000; ++i, std::this_thread::sleep_for(5ms))
            if (f()) return true;
        return false;
    }
};

TEST_F(WatchFixture, BeforeTheStreamExistsTheGameHearsOncePerSecond) {
    relay.server().on(base + "head", std::vector<Reply>{{.status = 404}, {.status = 404}, {.status = 500}, {.status = 404}});
    start();
    ASSERT_TRUE(eventually([&] { return relay.server().count(base + "head") >= 6; }));
    // The thread has to be joined before the texts and the clock are compared, or one could move
    // on while the other is read.
    finish();
    auto t = texts();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[0], "watch." + kWatchId + "=waiting");
    EXPECT_EQ(t[1], "watch." + kWatchId + "=waiting");
    EXPECT_EQ(t[2], "watch." + kWatchId + "=error " + relay.base_url() + base + "head returned 500");
    EXPECT_EQ(t[3], "watch." + kWatchId + "=waiting");
    auto waited = clock->steady_now() - started;
    // The stop can fall after a text but before the second that follows it has passed, so the
    // clock may be one second short of the number of texts.
    EXPECT_TRUE(waited == t.size() * 1s || waited == (t.size() - 1) * 1s);
}

TEST_F(WatchFixture, StartsOneBehindTheNewestAndEndsAfterTheLastSegment) {
    for (std::uint32_t i = 0; i <= 5; ++i) relay.publish(kWatchId, i, good_segment(i));
    relay.end(kWatchId);
    start();
    EXPECT_EQ(messages_until("end"), (std::vector<std::string>{"seg 4 CVHL4", "seg 5 CVHL5", "end"}));
    // The head already said that the stream ended at 5, so the end follows without asking for a
    // segment beyond it.
    EXPECT_EQ(relay.server().count(base + "seg/6"), 0u);
}

TEST_F(WatchFixture, AFreshStreamStartsAtZero) {
    // One behind the newest is 0 for a newest of 1. For a newest of 0 it has to stay 0 and not
    // wrap below zero.
    for (std::uint32_t newest : {0u, 1u}) {
        test::LoopbackRelay fresh;
        for (std::uint32_t i = 0; i <= newest; ++i) fresh.publish(kWatchId, i, good_segment(i));
        fresh.end(kWatchId);
        auto [ltx, lrx] = mpsc::make_channel<Bytes>(100);
        auto o = std::make_shared<Channel<WatchMsg>>(100);
        RelayClient c(ctx, fresh.base_url());
        // The stream has ended and the channel has room for its few messages, so the fetcher can
        // run on the test's own thread and returns by itself.
        fetch_segments(ctx, c, kWatchId, stop.token(), LinkSender(std::move(ltx)), o);
        WatchMsg m;
        ASSERT_EQ(o->try_receive(m), ChannelResult::Item);
        EXPECT_EQ(describe(m), "seg 0 CVHL0") << newest;
    }
}

TEST_F(WatchFixture, AMissingSegmentIsPolledWithASlowerHeadRefresh) {
    for (std::uint32_t i = 0; i <= 3; ++i) relay.publish(kWatchId, i, good_segment(i));
    // Nine misses and then the segment: ten requests with nine pauses of 500 ms between them, 4.5
    // s on the fake clock.
    std::vector<Reply> four(9, Reply{.status = 404});
    four.push_back(Reply{.body = good_segment(4)});
    relay.server().on(base + "seg/4", four);
    start(2);  // 2 and 3 fill the channel, so the fetcher holds still once it has 4
    ASSERT_TRUE(eventually([&] { return relay.server().count(base + "seg/4") == 10; }));
    // Real time for the fetcher to reach the full channel, and for a stray request to show up if
    // it made one.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(clock->steady_now() - started, 9 * 500ms);
    EXPECT_EQ(relay.server().count(base + "head"), 3u);  // the first, then after 2 s and 4 s
    // Taking messages gives the fetcher room to go on, so the clock and the head count are checked
    // before this line.
    EXPECT_EQ(messages_until("seg 4 CVHL4"), (std::vector<std::string>{"seg 2 CVHL2", "seg 3 CVHL3", "seg 4 CVHL4"}));
    // A segment that isn't there yet is normal at the live edge and is not reported to the game.
    EXPECT_TRUE(texts().empty());
}

TEST_F(WatchFixture, BadSegmentsAreReportedAndSkippedFailedOnesRetried) {
    for (std::uint32_t i = 0; i <= 8; ++i) relay.publish(kWatchId, i, good_segment(i));
    // Replaces the good segment 5 with three bytes that can't be parsed. Asking again would bring
    // the same bytes, so it is skipped after one report.
    relay.publish(kWatchId, 5, "abc");
    relay.end(kWatchId);
    relay.server().on(base + "seg/7", std::vector<Reply>{{.status = 500}, {.body = good_segment(7)}});
    // The first reply for 8 breaks off early. That counts as a failed request, so it is repeated,
    // and not as a bad segment.
    relay.server().on(base + "seg/8", std::vector<Reply>{{.body = good_segment(8), .close_after = 2}, {.body = good_segment(8)}});
    // Starts at 7 (one behind 8): so read 5 and 6 through a head of 6 first.
    relay.server().on(base + "head", std::vector<Reply>{{.body = R"({"seq":6,"segMs":2000,"ended":false})"},
                                                         {.body = R"({"seq":8,"segMs":2000,"ended":true})"}});
    start();
    EXPECT_EQ(messages_until("end"), (std::vector<std::string>{"seg 6 CVHL6", "seg 7 CVHL7", "seg 8 CVHL8", "end"}));
    auto t = texts();
    // The failures of 7 and 8 leave no text; the one report is for the segment that was lost.
    EXPECT_EQ(t, std::vector<std::string>{"watch." + kWatchId + "=error bad segment 5"});
    EXPECT_EQ(relay.server().count(base + "seg/7"), 2u);
}

TEST_F(WatchFixture, FarBehindAtAHeadRefreshSkipsToOneBehindTheNewest) {
    struct Case {
        // The newest segment named by the second head. The fetcher is still at 4: a newest of 10
        // is 6 ahead, so it sends a reset and jumps to 9, while a newest of 9 is 5 ahead and it
        // carries on with 4.
        std::uint32_t refreshed;
        std::vector<std::string> expected;
    } cases[] = {
        {10, {"reset", "seg 9 CVHL9", "seg 10 CVHL10"}},
        {9, {"seg 4 CVHL4", "seg 5 CVHL5"}},
    };
    for (const auto& c : cases) {
        test::LoopbackRelay fresh;
        for (std::uint32_t i = 0; i <= c.refreshed; ++i) fresh.publish(kWatchId, i, good_segment(i));
        fresh.server().on(base + "head",
                          std::vector<Reply>{{.body = R"({"seq":5,"segMs":2000,"ended":false})"},
                                             {.body = fmt::format(R"({{"seq":{},"segMs":2000,"ended":true}})", c.refreshed)}});
        // Segment 4 fails for five seconds (no head refresh on failures), then the 4 s refresh
        // comes first.
        std::vector<Reply> four(5, Reply{.status = 500});
        four.push_back(Reply{.body = good_segment(4)});
        fresh.server().on(base + "seg/4", four);
        auto [ltx, lrx] = mpsc::make_channel<Bytes>(100);
        auto o = std::make_shared<Channel<WatchMsg>>(100);
        RelayClient cl(ctx, fresh.base_url());
        // Each case stops its own fetcher, so the next one doesn't start with a stop already
        // requested.
        StopSource s;
        std::thread t([&, l = LinkSender(std::move(ltx))]() mutable { fetch_segments(ctx, cl, kWatchId, s.token(), l, o); });
        std::vector<std::string> got;
        WatchMsg m;
        // Reading stops at the expected count, since in the second case segments 6 to 9 would
        // still follow.
        while (got.size() < c.expected.size() && o->receive_for(10s, m) == ChannelResult::Item)
            got.push_back(describe(m));
        s.request_stop();
        // As in finish(), the channel is closed before the join so that a waiting fetcher can
        // return.
        o->close_receiver();
        t.join();
        EXPECT_EQ(got, c.expected) << c.refreshed;
    }
}

TEST_F(WatchFixture, TheWatchThreadPlaysTheStreamToItsEndAndSetsFinished) {
    for (std::uint32_t i = 0; i <= 2; ++i) relay.publish(kWatchId, i, good_segment(i));
    relay.end(kWatchId);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto [ltx, lrx] = mpsc::make_channel<Bytes>(100);
    // Runs on the test's own thread and returns once both fetching and playing are over. Playback
    // waits use the fake clock, so seconds of stream pass at once.
    run_watch_thread(ctx, LinkSender(std::move(ltx)), relay.base_url(), kWatchId, stop.token(), finished);
    EXPECT_TRUE(finished->load());
    std::vector<std::string> t;
    Bytes f;
    while (lrx.try_recv(f)) t.emplace_back(f.begin() + 5, f.end());
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), "watch." + kWatchId + "=ended");
    // With 2 as the newest, watching starts at 1.
    EXPECT_EQ(relay.server().count(base + "seg/0"), 0u);
}

TEST_F(WatchFixture, StoppingTheWatchEndsBothHalves) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto [ltx, lrx] = mpsc::make_channel<Bytes>(10'000);
    std::thread t([&, l = LinkSender(std::move(ltx))]() mutable {
        run_watch_thread(ctx, std::move(l), relay.base_url(), kWatchId, stop.token(), finished);
    });
    // Nothing is published, so the fetcher keeps asking for the head. Two requests show that it is
    // inside that loop when the stop comes.
    ASSERT_TRUE(eventually([&] { return relay.server().count(base + "head") >= 2; }));
    stop.request_stop();
    // The join returns only if both the fetching and the playing side have noticed the stop.
    t.join();
    EXPECT_TRUE(finished->load());
}

}  // namespace
}  // namespace cvh::live
