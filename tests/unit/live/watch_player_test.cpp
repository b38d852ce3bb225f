/*
 * Plays hand-built segments through the watch player with a scripted message source and a fake
 * clock, and checks what it sends and when. The source moves the clock while the player waits for
 * messages, and the player's own sleeps move the same clock, so hours of stream would take no real
 * time. The fixture records each outgoing frame with the instant it was sent, then sorts the
 * record into status texts and sound releases. From these the tests check buffering, pacing,
 * lateness, gaps, resets and stopping.
 */
#include "live/watch_player.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "live/adpcm.hpp"
#include "live/link.hpp"
#include "wine_limits.hpp"
#include "live/picture_encoder.hpp"
#include "picture_test_util.hpp"

namespace cvh::live {
namespace {

using namespace std::chrono_literals;
using cvh::testing::FakeClock;
using Instant = std::chrono::steady_clock::time_point;

const std::string kId(32, 'b');

// Messages that arrive at given instants of the fake clock; waiting moves the clock.
struct TimedSource final : WatchMsgSource {
    std::shared_ptr<FakeClock> clock;
    struct Arrival {
        Instant at;
        WatchMsg msg;
    };
    std::deque<Arrival> arrivals;
    bool closes = false;                 // closed once everything has arrived
    StopSource* stop_when_idle = nullptr;  // asked to stop once nothing is left

    // An arrival due within the timeout moves the clock just as far as its instant: with 100 ms
    // allowed and a message due in 40, the clock moves 40. Otherwise the whole timeout passes. A
    // closed source answers at once without moving the clock, and only after its last message has
    // been taken.
    ChannelResult receive_for(std::chrono::milliseconds timeout, WatchMsg& out) override {
        const Instant now = clock->steady_now();
        if (!arrivals.empty() && arrivals.front().at <= now + timeout) {
            if (arrivals.front().at > now) clock->advance(arrivals.front().at - now);
            return pop(out);
        }
        if (arrivals.empty() && closes) return ChannelResult::Closed;
        clock->advance(timeout);
        // Asking for the stop after a full idle wait gives the player time to act on what it
        // already holds.
        if (arrivals.empty() && stop_when_idle) stop_when_idle->request_stop();
        return ChannelResult::Timeout;
    }
    // Looks without moving the clock. Timeout here means nothing is due yet, even if messages are
    // scheduled for later.
    ChannelResult try_receive(WatchMsg& out) override {
        if (!arrivals.empty() && arrivals.front().at <= clock->steady_now()) return pop(out);
        return arrivals.empty() && closes ? ChannelResult::Closed : ChannelResult::Timeout;
    }
    // Both callers have checked that the queue isn't empty.
    ChannelResult pop(WatchMsg& out) {
        out = std::move(arrivals.front().msg);
        arrivals.pop_front();
        return ChannelResult::Item;
    }
};

struct Sent {
    std::uint8_t kind;
    std::vector<std::uint8_t> payload;
    Instant at;
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// What the player sent, from the whole frame it handed over (which must hold its own
// length exactly).
Sent sent_of(const std::vector<std::uint8_t>& frame, Instant at) {
    auto parsed = parse_frame(frame);
    EXPECT_TRUE(parsed && *parsed && (*parsed)->consumed == frame.size()) << "not one whole frame";
    // A frame that can't be parsed has already failed the check above; kind 0 with no payload lets
    // the test run on and report the rest.
    if (!parsed || !*parsed) return {0, {}, at};
    return {(*parsed)->frame.kind, std::move((*parsed)->frame.payload), at};
}

// A segment whose entries are sound blocks (one sample each unless told) at the stamps given.
LiveSegment sound_segment(std::uint32_t start, std::vector<std::uint32_t> stamps) {
    LiveSegment s;
    s.start = start;
    s.duration = 2000;
    s.sample_rate = 16'000;
    for (std::uint32_t ts : stamps) {
        // Each block starts from a fresh coder state, so it decodes without the blocks before it.
        AdpcmState st;
        // The sample carries the last three digits of the stamp: 100 gives 100, while 1000, 2000
        // and 9000 all give 0 and can be told apart only by their release times.
        const std::int16_t sample[] = {static_cast<std::int16_t>(ts % 1000)};
        s.audio.push_back({ts, 1, encode_adpcm_block(st, sample)});
    }
    return s;
}

struct PlayerFixture : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    StopSource stop;
    Context ctx;
    TimedSource source;
    std::vector<Sent> sent;
    Instant t0;

    // The source and the player share one clock, so a wait for a message and a sleep before a
    // release add up on a single time scale.
    PlayerFixture() {
        ctx.clock = clock;
        ctx.stop = stop.token();
        source.clock = clock;
        t0 = clock->steady_now();
    }
    void arrive(std::chrono::milliseconds after_t0, WatchMsg m) { source.arrivals.push_back({t0 + after_t0, std::move(m)}); }
    void play(WatchPlayerTimings t = {}) {
        WatchPlayerIo io;
        io.input = &source;
        // The time is read during the call, so it is the release time and not the time at which
        // play_segments returns.
        io.send = [this](std::vector<std::uint8_t> frame) { sent.push_back(sent_of(frame, clock->steady_now())); };
        play_segments(ctx, io, kId, t);
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> v;
        for (const auto& s : sent)
            if (s.kind == kLinkText) v.push_back(s.text());
        return v;
    }
    // Sound releases as (first sample, ms after t0).
    std::vector<std::pair<int, long>> sounds() const {
        std::vector<std::pair<int, long>> v;
        for (const auto& s : sent) {
            if (s.kind != kLinkWatchAudio) continue;
            // The payload opens with a length byte, the 32-character id and a 4-byte sample rate,
            // so sound starts at byte 37. Samples are 16-bit with the high byte first. A block
            // without samples is listed as -1.
            const std::size_t at = 1 + 32 + 4;
            const int sample = s.payload.size() >= at + 2 ? static_cast<std::int16_t>((s.payload[at] << 8) | s.payload[at + 1]) : -1;
            v.push_back({sample, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(s.at - t0).count())});
        }
        return v;
    }
};

TEST_F(PlayerFixture, OneSegmentIsNotEnoughToStart) {
    arrive(0ms, sound_segment(0, {0, 100}));
    // Nothing more will arrive and there is no end message, so the stop is what lets play()
    // return.
    source.stop_when_idle = &stop;
    play();
    EXPECT_EQ(statuses(), std::vector<std::string>{"watch." + kId + "=buffering"});
    EXPECT_TRUE(sounds().empty());
}

// Stamps 0, 1000, 2000 and 3000 span two segments, so the differences also show that the second
// one continues on the timeline of the first.
TEST_F(PlayerFixture, PlaysAtRecordedSpeedAndEndsOnce) {
    arrive(0ms, sound_segment(0, {0, 1000}));
    arrive(0ms, sound_segment(2000, {2000, 3000}));
    arrive(0ms, WatchEnd{});
    play();
    // The decoded samples are what the blocks coded; release times follow the stamps.
    const auto s = sounds();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[1].second - s[0].second, 1000);
    EXPECT_EQ(s[2].second - s[0].second, 2000);
    EXPECT_EQ(s[3].second - s[0].second, 3000);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"watch." + kId + "=buffering", "watch." + kId + "=playing",
                                                    "watch." + kId + "=ended"}));
}

TEST_F(PlayerFixture, PicturesFollowTheSoundOfTheSameInstantBy150Ms) {
    // The player has to decode a real picture here, so the test needs a working encoder to make
    // one.
    CVH_SKIP_WITHOUT_H264_ENCODER();
    auto enc = create_picture_encoder(32, 32, 30);
    ASSERT_TRUE(enc);
    std::vector<std::uint8_t> i420;
    rgba_to_i420(cvh::live::testing::synthetic_picture(32, 32, 0), 32, 32, i420);
    auto au = encode_picture(*enc, i420, 32, 32, 10'000);
    ASSERT_TRUE(au && !au->empty());
    LiveSegment seg = sound_segment(10'000, {9'990, 10'000});
    seg.video.push_back({10'000, *au});
    seg.video.push_back({10'033, {0, 0, 0, 1, 0x41, 0x9a}});  // undecodable: skipped silently
    seg.audio.push_back({10'010, 5, {0, 0, 0, 0}});              // malformed: skipped silently
    seg.audio.push_back({10'020, 0, {0, 0, 0, 0}});              // no samples: id and rate only
    arrive(0ms, seg);
    // The end message lets a single segment play, which would otherwise wait for a second.
    arrive(0ms, WatchEnd{});
    play();
    // The timeline starts at the segment's start, 10000. The sound at 9990 is already due and goes
    // out together with the one at 10000; the one at 10020 follows 20 ms later. The picture at
    // 10000 is due at 0 + 150 ms.
    std::vector<std::pair<std::uint8_t, long>> order;
    for (const auto& s : sent)
        if (s.kind != kLinkText)
            order.push_back({s.kind, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(s.at - t0).count())});
    const std::vector<std::pair<std::uint8_t, long>> expected = {
        {kLinkWatchAudio, 0}, {kLinkWatchAudio, 0}, {kLinkWatchAudio, 20}, {kLinkWatchVideo, 150}};
    EXPECT_EQ(order, expected);
    const Sent& picture = *std::find_if(sent.begin(), sent.end(), [](const Sent& s) { return s.kind == kLinkWatchVideo; });
    // After the id come width and height, two bytes each, then 32 x 32 pixels of 4 bytes, which
    // makes 4133 bytes.
    ASSERT_EQ(picture.payload.size(), 1 + 32 + 4 + 32u * 32 * 4);
    EXPECT_EQ(picture.payload[0], 32);
    EXPECT_EQ(std::string(picture.payload.begin() + 1, picture.payload.begin() + 33), kId);
    EXPECT_EQ(picture.payload[33] << 8 | picture.payload[34], 32);
    const Sent& empty_sound = *std::find_if(sent.begin(), sent.end(), [](const Sent& s) {
        return s.kind == kLinkWatchAudio && s.payload.size() == 1 + 32 + 4;
    });
    // 16000 is 0x3e80, and byte 36 is the last of the big-endian rate, so it must be 0x80.
    EXPECT_EQ(empty_sound.payload[36], 16'000 & 0xff);
}

TEST_F(PlayerFixture, LatenessOverOneSecondMovesTheTimeline) {
    arrive(0ms, sound_segment(0, {0, 100, 200, 300, 400}));
    arrive(0ms, WatchEnd{});
    WatchPlayerIo io;
    io.input = &source;
    // The game stalls 1.5 s on the second sound and 0.9 s on the fourth.
    io.send = [&](std::vector<std::uint8_t> frame) {
        // Recorded before the stall, so the stamp shows the release and the delay falls on the
        // next sound.
        sent.push_back(sent_of(frame, clock->steady_now()));
        const std::uint8_t kind = sent.back().kind;
        const auto n = sounds().size();
        // The kind is checked as well because a status text leaves the sound count unchanged and
        // would otherwise repeat the stall.
        if (kind == kLinkWatchAudio && n == 2) clock->advance(1500ms);
        if (kind == kLinkWatchAudio && n == 4) clock->advance(900ms);
    };
    play_segments(ctx, io, kId, {});
    const auto s = sounds();
    ASSERT_EQ(s.size(), 5u);
    const long base = s[0].second;
    // 200 was found 1.4 s late: released at once, and 300 follows it by 100 ms; 400 was
    // found 0.8 s late and released at once without moving anything.
    EXPECT_EQ(s[1].second - base, 100);
    EXPECT_EQ(s[2].second - base, 1600);
    EXPECT_EQ(s[3].second - base, 1700);
    EXPECT_EQ(s[4].second - base, 2600);
}

TEST_F(PlayerFixture, ASegmentWithin50MsContinuesTheTimelineALaterOneStartsAfresh) {
    // The last sound plays at 3000 ms, and the gap counts from there. A segment 40 ms later keeps
    // the timeline, so stamp 4000 plays at 4000 ms. At 60 ms the timeline restarts on arrival and
    // the same stamp plays at 3060 ms.
    for (auto [gap, expected] : {std::pair{40ms, 4000L}, std::pair{60ms, 3060L}}) {
        SCOPED_TRACE(gap.count());
        sent.clear();
        // The clock runs on from the previous round, so times have to be measured from a new
        // origin.
        t0 = clock->steady_now();
        arrive(0ms, sound_segment(0, {0, 1000}));
        arrive(0ms, sound_segment(2000, {2000, 3000}));
        arrive(3000ms + gap, sound_segment(4000, {4000}));
        arrive(3000ms + gap, WatchEnd{});
        play();
        const auto s = sounds();
        ASSERT_EQ(s.size(), 5u);
        EXPECT_EQ(s[4].second, expected);
    }
}

TEST_F(PlayerFixture, ResetDropsWhatIsQueuedAndStartsAFreshTimeline) {
    arrive(0ms, sound_segment(0, {0}));
    arrive(0ms, sound_segment(2000, {2000}));
    arrive(0ms, sound_segment(4000, {4000}));  // dropped by the reset below
    // The player takes messages between segments. Segment 0 is done at 0 ms, before the reset is
    // due, so segment 2000 is begun and the reset waits until its sound has gone out at 2000 ms.
    arrive(100ms, WatchReset{});
    arrive(100ms, sound_segment(9000, {9000}));  // same batch, after the reset
    arrive(5000ms, sound_segment(11000, {11000}));
    arrive(5000ms, WatchEnd{});
    play();
    const auto s = sounds();
    std::vector<int> samples;
    for (auto& [sample, at] : s) samples.push_back(sample);
    // 0 and 2000 play; the reset, seen when 2000 has played, drops 4000; 9000 came in the
    // same batch after it and plays at once on a fresh timeline; 11000 when it arrives.
    EXPECT_EQ(samples, (std::vector<int>{0, 0, 0, 0}));
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[1].second, 2000);
    EXPECT_EQ(s[2].second, 2000);
    EXPECT_EQ(s[3].second, 5000);
    const auto st = statuses();
    EXPECT_EQ(std::count(st.begin(), st.end(), "watch." + kId + "=buffering"), 2);
    EXPECT_EQ(st.back(), "watch." + kId + "=ended");
}

TEST_F(PlayerFixture, AfterAResetTwoSegmentsAreNeededAgain) {
    arrive(0ms, sound_segment(0, {0, 1000}));
    arrive(0ms, sound_segment(2000, {2000}));
    arrive(500ms, WatchReset{});  // seen once segment 0 has played; drops segment 2000
    // Unlike in the test before, nothing came along with the reset, so the player is buffering
    // again and one segment is not enough.
    arrive(3000ms, sound_segment(9000, {9000}));
    arrive(4000ms, sound_segment(11000, {11000}));
    arrive(4000ms, WatchEnd{});
    play();
    const auto s = sounds();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[2].second, 4000);  // 9000 waited for a second segment
    // The stamps are 2000 ms apart, so 11000 follows 9000 by that much on the new timeline, not at
    // its arrival.
    EXPECT_EQ(s[3].second, 6000);
}

// A clock whose sleeps only advance time, recording how long each was; it stops the
// watch after a number of sleeps.
class CountingClock final : public Clock {
public:
    CountingClock(std::shared_ptr<FakeClock> inner, StopSource stop, int stop_after)
        : inner_(std::move(inner)), stop_(std::move(stop)), left_(stop_after) {}
    std::chrono::system_clock::time_point wall_now() const override { return inner_->wall_now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return inner_->steady_now(); }
    bool sleep_for(std::chrono::steady_clock::duration d, const StopToken& stop) const override {
        longest = std::max(longest, d);
        // The stop is asked for before the sleep is passed on, so the player finds it set when the
        // sleep returns. Later sleeps ask again, which changes nothing.
        if (--left_ <= 0) stop_.request_stop();
        return inner_->sleep_for(d, stop);
    }
    // Mutable, like the countdown, because the clock interface declares sleep_for const.
    mutable std::chrono::steady_clock::duration longest{};

private:
    std::shared_ptr<FakeClock> inner_;
    StopSource stop_;
    mutable int left_;
};

TEST_F(PlayerFixture, AStreamStampedFarInTheFutureStillStops) {
    // It wraps the fake clock that the source moves, so both still agree on the time. The source
    // advances that clock directly, so its waits are not counted as sleeps.
    auto counting = std::make_shared<CountingClock>(clock, stop, 50);
    ctx.clock = counting;
    // The second sound is due after about 46 days. Sleeping in steps of at most 100 ms lets the
    // player notice a stop; 50 such steps move the clock by no more than 5 s.
    arrive(0ms, sound_segment(0, {0, 4'000'000'000u}));
    // The second segment is there to get playback started.
    arrive(0ms, sound_segment(1000, {1000}));
    play();
    EXPECT_EQ(sounds().size(), 1u);
    EXPECT_LE(counting->longest, std::chrono::steady_clock::duration(100ms));
    EXPECT_TRUE(stop.stop_requested());
}

}  // namespace
}  // namespace cvh::live
