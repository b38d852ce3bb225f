/*
 * Runs the cast uploader against a loopback relay with a fake clock, so retry pauses cost no real
 * time and can be checked to the millisecond. Segments go in through one channel, and the texts
 * meant for the game come back as frames through another. Most tests fill the queue before the
 * uploader starts, which makes its backlog numbers predictable; the last one sends while it runs
 * on a thread. What reached the relay, the texts, the log and the clock together show each
 * outcome.
 */
#include "live/uploader.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "live_fixture.hpp"
#include "loopback_relay.hpp"

namespace cvh::live {
namespace {

using test::Reply;
const std::string kCastId = "0123456789abcdef0123456789abcdef";
const std::string token = "v1." + kCastId + ".1." + std::string(64, 't');

// Members are built in the order they are declared, so home and clock must stand before ctx, which
// is made from them.
struct UploaderFixture : ::testing::Test {
    testing::LiveHome home;
    test::LoopbackRelay relay;
    std::shared_ptr<cvh::testing::FakeClock> clock = std::make_shared<cvh::testing::FakeClock>();
    Context ctx = home.relay_context(clock);
    std::string seg_path(std::uint32_t n) const { return "/v1/live/" + kCastId + "/seg/" + std::to_string(n); }

    // Queues the segments and the end marker first, then runs the uploader to its end;
    // answers the texts it sent to the game.
    std::vector<std::string> run(const std::vector<std::uint32_t>& seqs) {
        // tx stays open until this function returns, so the queued end marker is what lets the
        // uploader finish; without it the call could wait for more items.
        auto [tx, rx] = mpsc::make_channel<UploadItem>(upload_queue_items);
        for (auto s : seqs) EXPECT_EQ(tx.try_send(UploadSegment{s, {std::uint8_t(s), 1, 2}}), mpsc::SendResult::Sent);
        EXPECT_EQ(tx.try_send(UploadEnd{}), mpsc::SendResult::Sent);
        auto [link, frames] = mpsc::make_channel<Bytes>(64);  // room for every text
        run_cast_uploader(ctx, std::move(rx), LinkSender(std::move(link)), relay.base_url(), token, kCastId);
        std::vector<std::string> texts;
        // The first 5 bytes of a frame come before its text and are cut off.
        Bytes f;
        while (frames.try_recv(f)) texts.emplace_back(f.begin() + 5, f.end());
        return texts;
    }
};

TEST_F(UploaderFixture, BacklogKeepsTheNewestFiveAndEndsTheStreamAfterThem) {
    // With 7 waiting, 0 and 1 are dropped and 2 to 6 are uploaded. Exactly 5 waiting drops
    // nothing.
    struct Case {
        std::uint32_t waiting;
        std::uint32_t skipped;
    } cases[] = {{7, 2}, {6, 1}, {5, 0}};
    for (const auto& c : cases) {
        // A relay for each case keeps the uploads and end requests of one case out of the next.
        test::LoopbackRelay fresh;
        fresh.accept_token(token);
        std::vector<std::uint32_t> seqs;
        for (std::uint32_t i = 0; i < c.waiting; ++i) seqs.push_back(i);
        auto [tx, rx] = mpsc::make_channel<UploadItem>(upload_queue_items);
        for (auto s : seqs) tx.try_send(UploadSegment{s, {1}});
        tx.try_send(UploadEnd{});
        auto [link, frames] = mpsc::make_channel<Bytes>(64);
        run_cast_uploader(ctx, std::move(rx), LinkSender(std::move(link)), fresh.base_url(), token, kCastId);
        std::vector<std::uint32_t> expected;
        for (std::uint32_t i = c.skipped; i < c.waiting; ++i) expected.push_back(i);
        EXPECT_EQ(fresh.uploads(kCastId), expected) << c.waiting;
        EXPECT_EQ(fresh.end_requests(kCastId), 1u);
        // The first text is sent after the oldest kept segment, so its number equals the count
        // skipped and 4 of the 5 still wait. The upload time is 0 because nothing moves the fake
        // clock.
        Bytes f;
        ASSERT_TRUE(frames.try_recv(f));
        EXPECT_EQ(std::string(f.begin() + 5, f.end()),
                  fmt::format("cast.uploaded={}\ncast.uploadMs=0\ncast.backlog={}\ncast.skipped={}", c.skipped, 4,
                              c.skipped));
    }
}

TEST_F(UploaderFixture, FailedAttemptsArePausedLoggedAndGivenUpAfterThree) {
    relay.accept_token(token);
    // Segment 0 fails once and then succeeds, segment 1 fails at each attempt, and segment 2 has
    // no scripted reply and is accepted by the relay itself.
    relay.server().on(seg_path(0), std::vector<Reply>{{.status = 500}, {.status = 204}});
    relay.server().on(seg_path(1), Reply{.status = 503});
    auto start = clock->steady_now();
    auto texts = run({0, 1, 2});
    ASSERT_EQ(texts.size(), 3u);
    // The upload time includes the 500 ms pause after the failed first attempt.
    EXPECT_EQ(texts[0], "cast.uploaded=0\ncast.uploadMs=500\ncast.backlog=2\ncast.skipped=0");
    EXPECT_EQ(texts[1], "cast.error=upload 1 failed");
    EXPECT_EQ(texts[2], "cast.uploaded=2\ncast.uploadMs=0\ncast.backlog=0\ncast.skipped=0");
    EXPECT_EQ(relay.server().count(seg_path(1)), 3u);
    // The pause starts at 500 ms and doubles with each failed attempt. Segment 0 adds 500; segment
    // 1 adds 500, 1000 and 2000, so the last failure is followed by a pause too, 4000 ms in total.
    EXPECT_EQ(clock->steady_now() - start, std::chrono::milliseconds(500 + 500 + 1000 + 2000));
    auto log = home.log();
    for (const char* line : {"upload 0 attempt 0: ", "upload 1 attempt 0: ", "upload 1 attempt 1: ", "upload 1 attempt 2: "})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The second attempt for segment 0 succeeded, and successful attempts leave no such line.
    EXPECT_EQ(log.find("upload 0 attempt 1"), std::string::npos);
    EXPECT_NE(log.find(relay.base_url() + seg_path(1) + " returned 503"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
    // A segment that was given up doesn't keep the stream from being ended.
    EXPECT_EQ(relay.end_requests(kCastId), 1u);
}

// The relay was not told to accept the token. The first refusal ends the run: the other queued
// segments are left, the clock hasn't moved and the log has no attempt line.
TEST_F(UploaderFixture, ARefusedTokenStopsUploadsWithoutRetryOrEnd) {
    auto start = clock->steady_now();
    auto texts = run({0, 1, 2});
    EXPECT_EQ(texts, std::vector<std::string>{"cast.error=token refused by the relay"});
    EXPECT_EQ(relay.server().count(seg_path(0)), 1u);
    EXPECT_EQ(relay.server().count(seg_path(1)), 0u);
    EXPECT_EQ(relay.server().count("/v1/live/" + kCastId + "/end"), 0u);
    EXPECT_EQ(clock->steady_now(), start);
    EXPECT_EQ(home.log().find("attempt"), std::string::npos);
}

// With just the end marker queued there is no upload to report, and the failed end goes to the log
// but not to the game.
TEST_F(UploaderFixture, AFailedEndIsLogged) {
    relay.accept_token(token);
    relay.server().on("/v1/live/" + kCastId + "/end", Reply{.status = 500});
    auto texts = run({});
    EXPECT_TRUE(texts.empty());
    EXPECT_NE(home.log().find("end: " + relay.base_url() + "/v1/live/" + kCastId + "/end returned 500"), std::string::npos);
}

TEST_F(UploaderFixture, SegmentsSentWhileUploadingAreTakenInOrderUntilTheChannelCloses) {
    relay.accept_token(token);
    auto [tx, rx] = mpsc::make_channel<UploadItem>(upload_queue_items);
    auto [link, frames] = mpsc::make_channel<Bytes>(64);
    // The receiver and the link are moved into the thread; mutable lets the lambda move them on
    // into the uploader.
    std::thread t([&, rx = std::move(rx), l = LinkSender(std::move(link))]() mutable {
        run_cast_uploader(ctx, std::move(rx), std::move(l), relay.base_url(), token, kCastId);
    });
    // Three segments stay below the five a backlog may keep, so none is skipped however slowly the
    // thread takes them.
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(UploadSegment{i, {1}}));
    tx.reset();  // no end marker: the closed channel ends the cast all the same
    t.join();
    auto up = relay.uploads(kCastId);
    EXPECT_EQ(up, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(relay.end_requests(kCastId), 1u);
}

}  // namespace
}  // namespace cvh::live
