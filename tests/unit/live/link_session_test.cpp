/*
 * Runs a real link server and talks to it as a client, with the cast and watch work replaced by
 * hooks that only record what they were asked to do. A client's message makes the session start or
 * stop a hook on another thread; the hook adds an event, and the test waits for that event before
 * it goes on. Refusals come back to the client as texts instead. The recorder is shared by all
 * those threads and must outlive the link, so each test declares it first.
 */
#include "live/link_session.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link_client.hpp"
#include "live_fixture.hpp"

namespace cvh::live {
namespace {

using namespace std::chrono_literals;
using testing::LiveHome;

const std::string id_a(32, 'a');
const std::string id_b(32, 'b');
// Builds a valid token by default: version, a 32-digit lowercase hex id, a decimal number and 64
// bytes, parted by dots.
std::string token_for(const std::string& id, std::string tail = std::string(64, 'x')) {
    return "v1." + id + ".7." + tail;
}

TEST(CastToken, Form) {
    // Each bad token breaks one rule and keeps the rest right. The one with a line break still has
    // 32 + 2 + 30 = 64 bytes in its last field, so only the control bytes can refuse it.
    const std::string id = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string token;
        bool ok;
    } cases[] = {
        {token_for(id), true},
        {"v1." + id + ".1234567890." + std::string(64, '\xff'), true},  // any bytes but control bytes
        {"v2." + id + ".7." + std::string(64, 'x'), false},
        {"v1.0123456789ABCDEF0123456789abcdef.7." + std::string(64, 'x'), false},
        {"v1." + id + "0.7." + std::string(64, 'x'), false},
        {"v1." + id + "..x" + std::string(63, 'x'), false},               // empty third field
        {"v1." + id + ".7a." + std::string(64, 'x'), false},
        {"v1." + id + ".7." + std::string(63, 'x'), false},
        {"v1." + id + ".7." + std::string(65, 'x'), false},
        {"v1." + id + ".7." + std::string(64, 'x') + ".x", false},       // a fifth field
        {"v1." + id + ".7." + std::string(32, 'x') + "\r\n" + std::string(30, 'x'), false},
        {"v1." + id + ".7." + std::string(63, 'x') + '\0', false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_cast_token(c.token), c.ok) << c.token;
}

// Records what the session asks of its cast and watch threads.
struct Recorder {
    // Guards the events, the picture count and the sample counts, which hooks write while the test
    // reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    int video = 0;
    std::vector<std::size_t> audio_samples;
    // While set, a cast has started but takes nothing from its input, so its queue fills up.
    std::atomic<bool> hold_cast{false};

    void add(std::string e) {
        std::lock_guard l(m);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    // Events are not removed, so one from before the call counts too. A wait proves that something
    // happened, not that it happened after the previous step.
    bool wait_for(const std::string& e, std::chrono::milliseconds d = 5s) {
        std::unique_lock l(m);
        return cv.wait_for(l, d, [&] { return std::ranges::find(events, e) != events.end(); });
    }
    int count(const std::string& e) {
        std::lock_guard l(m);
        return static_cast<int>(std::ranges::count(events, e));
    }

    std::shared_ptr<const LiveHooks> hooks() {
        auto h = std::make_shared<LiveHooks>();
        h->run_cast = [this](const Context&, LinkSender, std::shared_ptr<Channel<CastInput>> input, std::string relay, std::string token,
                             std::string stream, BusyCounter, std::uint16_t fps) {
            // Reported before the hold below, so a test can wait for the start of a cast that
            // reads nothing.
            add(fmt::format("cast {} {} {}", stream, fps, relay));
            (void)token;
            while (hold_cast) std::this_thread::sleep_for(1ms);
            CastInput in;
            // Ends on a stop, on a closed channel or after 10 s without input. The lock is taken
            // only once an item is there, so waiting does not block the test.
            while (input->receive_for(10s, in) == ChannelResult::Item) {
                if (std::holds_alternative<CastStop>(in)) break;
                std::lock_guard l(m);
                if (std::holds_alternative<CastVideo>(in)) ++video;
                if (auto* a = std::get_if<CastAudio>(&in)) audio_samples.push_back(a->samples.size());
            }
            input->close_receiver();
            add("cast ended " + stream);
        };
        h->run_watch = [this](const Context&, LinkSender, std::string, std::string stream, StopToken stop,
                              FinishedFlag finished) {
            add("watch " + stream);
            while (!stop.stop_requested() && stream.back() != 'f') stop.wait_for(5ms);
            // The flag is set before the event, so a test that has seen "watch ended" knows the
            // session can already find this watch finished.
            finished->store(true);
            add("watch ended " + stream);
        };
        return h;
    }
};

struct Link {
    // Declared before the link and so destroyed after it: the folder with the link file is still
    // there while the link shuts down.
    LiveHome home;
    LiveLink link;
    std::uint16_t port = 0;
    std::string key;
    explicit Link(std::shared_ptr<const LiveHooks> hooks, std::optional<std::string> relay = "https://relay.test/") {
        auto ctx = home.context();
        ctx.environment.live_relay_url = relay;
        ctx.deployment.relay_url = "ftp://none";  // no relay unless the variable gives one
        link = start_live_link(ctx, std::move(hooks));
        port = link.port().value_or(0);
        // The key is read from the link file, which start_live_link must have written by now.
        key = test::read_link_file(link_file_path(home.home.folders())).value_or(test::LinkFile{}).key;
    }
    test::LinkClient connect() {
        auto c = test::LinkClient::connect(port);
        EXPECT_TRUE(c && c->hello(key));
        return std::move(*c);
    }
};

TEST(LinkSession, CastStartStopsTheRunningCastFirstAndChecksTheToken) {
    Recorder rec;
    Link link(rec.hooks());
    auto c = link.connect();
    // The relay's address loses its trailing slash, here and in what the cast is given.
    EXPECT_EQ(c.read_text(5s), "link.relay=https://relay.test");

    ASSERT_TRUE(c.cast_start(30, token_for(id_a)));
    ASSERT_TRUE(rec.wait_for("cast " + id_a + " 30 https://relay.test"));
    ASSERT_TRUE(c.cast_video(0, 16, 16, std::string(16 * 16 * 4, '\0')));
    ASSERT_TRUE(c.send(4, std::string(8, '\0') + std::string(9, '\1')));  // 9 bytes carry 4 samples
    // A second start stops the first before its token is looked at.
    ASSERT_TRUE(c.cast_start(30, "v1.bad"));
    EXPECT_EQ(c.read_text(5s), "cast.error=bad token");
    // The counts below are final only once this cast has ended.
    EXPECT_TRUE(rec.wait_for("cast ended " + id_a));
    {
        std::lock_guard l(rec.m);
        EXPECT_EQ(rec.video, 1);
        EXPECT_EQ(rec.audio_samples, std::vector<std::size_t>{4});
    }
    // Short or malformed casts are ignored; video without a cast too.
    ASSERT_TRUE(c.send(2, std::string(5, '\0')));
    ASSERT_TRUE(c.cast_video(0, 16, 16, "x"));
    // The session hands on 75 unchanged; the encoder is what limits the rate.
    ASSERT_TRUE(c.cast_start(75, token_for(id_b)));
    ASSERT_TRUE(rec.wait_for("cast " + id_b + " 75 https://relay.test"));
    ASSERT_TRUE(c.cast_stop());
    EXPECT_TRUE(rec.wait_for("cast ended " + id_b));
}

TEST(LinkSession, VideoIsDroppedAndCountedWhenTheCastIsBusy) {
    Recorder rec;
    rec.hold_cast = true;
    BusyCounter seen;
    auto hooks = std::make_shared<LiveHooks>(*rec.hooks());
    auto inner = hooks->run_cast;
    // Wraps the recorder's hook to get hold of the busy counter. It is stored before the start
    // event is recorded under the lock, so the test sees it after waiting for that event.
    hooks->run_cast = [&, inner](const Context& ctx, LinkSender s, std::shared_ptr<Channel<CastInput>> in, std::string r, std::string t,
                                 std::string id, BusyCounter busy, std::uint16_t fps) {
        seen = busy;
        inner(ctx, std::move(s), std::move(in), std::move(r), std::move(t), std::move(id), busy, fps);
    };
    Link link(hooks);
    auto c = link.connect();
    ASSERT_TRUE(c.cast_start(30, token_for(id_a)));
    ASSERT_TRUE(rec.wait_for("cast " + id_a + " 30 https://relay.test"));
    // The held cast takes nothing, so three pictures fill its queue and the other two are dropped
    // and counted.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.cast_video(i, 16, 16, "rgba"));
    // A WatchStart behind the pictures shows when they have all been read.
    ASSERT_TRUE(c.watch_start(std::string(31, '0') + "f"));
    ASSERT_TRUE(rec.wait_for("watch ended " + std::string(31, '0') + "f"));
    EXPECT_EQ(seen->load(), 2u);
    // Released before the stop, so that the cast reads its three queued pictures and then ends.
    rec.hold_cast = false;
    ASSERT_TRUE(c.cast_stop());
    EXPECT_TRUE(rec.wait_for("cast ended " + id_a));
    std::lock_guard l(rec.m);
    EXPECT_EQ(rec.video, 3);
}

TEST(LinkSession, WatchTableHoldsFourAndForgetsFinishedOnes) {
    Recorder rec;
    Link link(rec.hooks());
    auto c = link.connect();
    std::vector<std::string> ids = {std::string(32, '1'), std::string(32, '2'), std::string(32, '3'),
                                    std::string(31, '4') + "f"};  // this one ends by itself
    for (auto& id : ids) ASSERT_TRUE(c.watch_start(id));
    ASSERT_TRUE(c.watch_start(ids[0]));                  // already watched: ignored
    ASSERT_TRUE(c.watch_start("0123456789ABCDEF0123456789abcdef"));  // not an id: ignored
    for (auto& id : ids) ASSERT_TRUE(rec.wait_for("watch " + id));
    // A place in the table becomes free only when its watch has finished, so the next start has to
    // wait for this.
    ASSERT_TRUE(rec.wait_for("watch ended " + ids[3]));
    // The ended watch gives its place to a new one.
    ASSERT_TRUE(c.watch_start(id_a));
    ASSERT_TRUE(rec.wait_for("watch " + id_a));
    // A fifth running watch is ignored.
    ASSERT_TRUE(c.watch_start(id_b));
    // An ignored start sends no answer. As messages are handled in order, the end of this watch
    // shows that the start of id_b was already dealt with, and its count of 0 can be trusted.
    ASSERT_TRUE(c.watch_stop(ids[1]));
    ASSERT_TRUE(rec.wait_for("watch ended " + ids[1]));
    EXPECT_EQ(rec.count("watch " + ids[0]), 1);
    EXPECT_EQ(rec.count("watch " + id_b), 0);

    // Closing the connection stops the cast and every watch.
    ASSERT_TRUE(c.cast_start(10, token_for(id_a)));
    ASSERT_TRUE(rec.wait_for("cast " + id_a + " 10 https://relay.test"));
    c.close_now();
    EXPECT_TRUE(rec.wait_for("cast ended " + id_a));
    EXPECT_TRUE(rec.wait_for("watch ended " + ids[0]));
    EXPECT_TRUE(rec.wait_for("watch ended " + ids[2]));
    EXPECT_TRUE(rec.wait_for("watch ended " + id_a));
}

TEST(LinkSession, ANewerSessionStopsWhatTheOlderStarted) {
    Recorder rec;
    Link link(rec.hooks());
    auto first = link.connect();
    ASSERT_TRUE(first.watch_start(id_a));
    ASSERT_TRUE(first.cast_start(30, token_for(id_b)));
    ASSERT_TRUE(rec.wait_for("cast " + id_b + " 30 https://relay.test"));
    auto second = link.connect();
    // The first client sent no stop and did not hang up: the second connection alone closes it and
    // ends its cast and watch.
    EXPECT_TRUE(first.closed_within(5s));
    EXPECT_TRUE(rec.wait_for("cast ended " + id_b));
    EXPECT_TRUE(rec.wait_for("watch ended " + id_a));
}

TEST(LinkSession, WithoutARelayCastsAndWatchesAreRefusedWithTexts) {
    Recorder rec;
    Link link(rec.hooks(), std::nullopt);
    auto c = link.connect();
    EXPECT_EQ(c.read_text(5s), "link.relay=none");
    ASSERT_TRUE(c.cast_start(30, token_for(id_a)));
    EXPECT_EQ(c.read_text(5s), "cast.error=no relay configured");
    ASSERT_TRUE(c.watch_start(id_b));
    EXPECT_EQ(c.read_text(5s), "watch." + id_b + "=error no relay configured");
    // Both requests have been answered by now, so an empty list shows that neither reached a hook.
    EXPECT_TRUE(rec.events.empty());
}

}  // namespace
}  // namespace cvh::live
