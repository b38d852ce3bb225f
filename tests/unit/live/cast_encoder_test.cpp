/*
 * Drives the cast encoder with synthetic pictures and sound and inspects the segments and status
 * texts that come out. Pictures open and cut segments, sound waits as ADPCM blocks until a segment
 * takes it, and each closed segment is offered to a sink that may refuse it. The fixture holds the
 * fake clock, the sink and the text list that the encoder's callbacks write to, so it must outlive
 * the encoder. Most tests call the encoder directly; the last two run its whole loop, first on the
 * test's own thread and then on a separate one.
 */
#include "live/cast_encoder.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "picture_test_util.hpp"
#include "wine_limits.hpp"

namespace cvh::live {
namespace {

using namespace std::chrono_literals;
using cvh::testing::FakeClock;

// Takes the uploader's place: it keeps segments up to its capacity and refuses the rest, as a full
// upload queue would.
struct RecordingSink final : SegmentSink {
    std::size_t capacity = 1000;
    std::vector<UploadSegment> segments;
    // Not owned, and null for no log. Sharing the list of status texts puts the end of the
    // uploader in order with them.
    std::vector<std::string>* log = nullptr;
    bool offer(UploadSegment s) override {
        if (segments.size() >= capacity) return false;
        segments.push_back(std::move(s));
        return true;
    }
    void finish() override {
        if (log) log->push_back("<uploader finished>");
    }
    // A segment that does not parse marks the test as failed but yields an empty one, so the
    // remaining checks still run; an index past the end throws.
    LiveSegment parsed(std::size_t i) const {
        auto s = parse_live_segment(segments.at(i).bytes);
        EXPECT_TRUE(s) << "segment " << i << " does not parse";
        return s.value_or(LiveSegment{});
    }
};

// A clock for the encode timer: every reading is `step` later than the one before, so
// each picture's conversion and encoding measures exactly `step`.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
    std::chrono::system_clock::time_point wall_now() const override { return {}; }
    // Reading moves the clock, which is why the members are mutable in a const method. The lock
    // keeps two threads from getting the same reading.
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard lock(m_);
        now_ += step_;
        return now_;
    }
    bool sleep_for(std::chrono::steady_clock::duration, const StopToken&) const override { return true; }

private:
    mutable std::mutex m_;
    std::chrono::milliseconds step_;
    mutable std::chrono::steady_clock::time_point now_{};
};

// Looks for the start code 00 00 01 followed by a NAL unit whose low five bits are 5, an IDR
// slice. It may lie anywhere in the access unit, since parameter sets can come before it, and a
// four-byte start code ends in the same three bytes.
bool starts_with_idr(const std::vector<std::uint8_t>& au) {
    for (std::size_t i = 0; i + 4 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
    return false;
}

struct CastFixture : ::testing::Test {
    // Every cast encodes its pictures.
    void SetUp() override { CVH_SKIP_WITHOUT_H264_ENCODER(); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Context ctx;
    RecordingSink sink;
    std::vector<std::string> texts;
    std::shared_ptr<std::atomic<std::uint64_t>> busy = std::make_shared<std::atomic<std::uint64_t>>(0);

    CastFixture() {
        ctx.clock = clock;
        sink.log = &texts;
    }
    // The callbacks hold the fixture's address, and the clock for timing the encoder is separate
    // from the one in ctx, so a test can make encoding look slow without moving stream time.
    CastEncoderIo io(std::shared_ptr<const Clock> timer = nullptr) {
        CastEncoderIo io;
        io.segments = &sink;
        io.send_text = [this](std::string t) { texts.push_back(std::move(t)); };
        io.busy = busy;
        io.encode_timer = std::move(timer);
        return io;
    }
    // The picture's content follows ts / 33, so pictures 33 ms apart differ.
    static CastVideo picture(std::uint32_t ts, std::uint16_t w = 32, std::uint16_t h = 32) {
        return CastVideo{ts, w, h, cvh::live::testing::synthetic_picture(w, h, ts / 33)};
    }
    std::size_t count_texts(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& t : texts) n += t.rfind(prefix, 0) == 0;
        return n;
    }
};

const std::string kStream(32, 'a');

TEST_F(CastFixture, PicturesTwoSecondsApartCutSegmentsThatBeginWithAnIdr) {
    CastEncoder enc(ctx, io(), kStream, 30);
    // The loop ends at 2980, and the picture at 2999 is 1999 ms after the start, so the segment
    // stays open. The one at 3000 closes it and becomes the first of the next segment.
    for (std::uint32_t ts = 1000; ts < 3000; ts += 33) enc.on_video(picture(ts));
    enc.on_video(picture(2999));
    EXPECT_TRUE(sink.segments.empty());
    enc.on_video(picture(3000));
    ASSERT_EQ(sink.segments.size(), 1u);
    const LiveSegment s0 = sink.parsed(0);
    EXPECT_EQ(s0.seq, 0u);
    EXPECT_EQ(s0.start, 1000u);
    EXPECT_EQ(s0.duration, 2000u);
    EXPECT_EQ(s0.fps, 30);
    ASSERT_FALSE(s0.video.empty());
    EXPECT_TRUE(starts_with_idr(s0.video.front().bytes));
    EXPECT_EQ(texts.back().rfind("cast.state=live\ncast.seq=0\ncast.frames=", 0), 0u) << texts.back();

    // A new size at 3500 closes segment 1 after 500 ms and opens segment 2 in that size.
    enc.on_video(picture(3033));
    enc.on_video(picture(3500, 48, 32));
    ASSERT_EQ(sink.segments.size(), 2u);
    const LiveSegment s1 = sink.parsed(1);
    EXPECT_EQ(s1.seq, 1u);
    EXPECT_EQ(s1.start, 3000u);
    EXPECT_EQ(s1.duration, 500u);
    EXPECT_TRUE(starts_with_idr(s1.video.front().bytes));
    enc.finish_segment(3600);
    const LiveSegment s2 = sink.parsed(2);
    EXPECT_EQ(s2.start, 3500u);
    EXPECT_EQ(s2.width, 48);
    EXPECT_TRUE(starts_with_idr(s2.video.front().bytes));
}

TEST_F(CastFixture, SilenceClosesASegmentOnceItsStartIsTwoAndAHalfSecondsBack) {
    CastEncoder enc(ctx, io(), kStream, 30);
    for (std::uint32_t ts = 3000; ts <= 4000; ts += 100) enc.on_video(picture(ts));
    // The last picture lies 1000 ms after the start, so 1499 ms of silence makes 2499 and one more
    // reaches 2500. The closed segment still reports 2000 ms, not the time that was waited.
    clock->advance(1499ms);
    enc.on_idle();
    EXPECT_TRUE(sink.segments.empty());
    clock->advance(1ms);
    enc.on_idle();
    ASSERT_EQ(sink.segments.size(), 1u);
    EXPECT_EQ(sink.parsed(0).duration, 2000u);
    enc.on_idle();  // nothing open any more
    EXPECT_EQ(sink.segments.size(), 1u);
}

TEST_F(CastFixture, SoundIsCutIntoBlocksStampedFromTheirRate) {
    CastEncoder enc(ctx, io(), kStream, 30);
    // At 48 kHz a block of 480 samples lasts 10 ms, so 1000 samples become 480, 480 and 40,
    // stamped 5000, 5010 and 5020.
    enc.on_audio({5000, 48'000, std::vector<std::int16_t>(1000, 300)});
    // Both rates lie one outside the accepted range of 8000 to 48000; they and the empty chunk
    // below add no block.
    for (std::uint32_t bad : {7'999u, 48'001u}) enc.on_audio({5000, bad, std::vector<std::int16_t>(100, 1)});
    enc.on_audio({5000, 48'000, {}});
    EXPECT_EQ(enc.pending_audio_blocks(), 3u);
    // Sound before the first picture waits and goes into the first segment.
    enc.on_video(picture(6000));
    enc.finish_segment(6500);
    const LiveSegment s = sink.parsed(0);
    ASSERT_EQ(s.audio.size(), 3u);
    EXPECT_EQ(s.sample_rate, 48'000u);
    const std::uint32_t ts[] = {5000, 5010, 5020}, n[] = {480, 480, 40};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.audio[i].ts, ts[i]);
        EXPECT_EQ(s.audio[i].samples, n[i]);
        EXPECT_TRUE(decode_adpcm_block(s.audio[i].bytes, s.audio[i].samples));
    }
    enc.on_audio({7000, 8'000, std::vector<std::int16_t>(10, 1)});
    EXPECT_EQ(enc.pending_audio_blocks(), 1u);
}

TEST_F(CastFixture, InvalidPicturesAreDroppedSilently) {
    CastEncoder enc(ctx, io(), kStream, 30);
    // Each picture breaks one rule: an odd height, a buffer one byte short, and a width of 14 that
    // is even and fully backed but too small.
    CastVideo odd{1000, 1280, 721, std::vector<std::uint8_t>(1280 * 721 * 4)};
    CastVideo short_one = picture(1000);
    short_one.rgba.pop_back();
    CastVideo tiny{1000, 14, 16, std::vector<std::uint8_t>(14 * 16 * 4)};
    for (auto* v : {&odd, &short_one, &tiny}) enc.on_video(std::move(*v));
    // With no segment open, closing one and idling must produce neither a segment nor a text.
    enc.finish_segment(2000);
    enc.on_idle();
    EXPECT_TRUE(texts.empty());
    EXPECT_TRUE(sink.segments.empty());
}

TEST_F(CastFixture, SlowEncodingAsksOnceForTheSmallerSizeAfter91Pictures) {
    CastEncoder enc(ctx, io(std::make_shared<SteppingClock>(30ms)), kStream, 30);
    // 90 pictures at 30 ms each are still too few to judge by; the 91st brings the request, and
    // later ones do not repeat it.
    for (std::uint32_t i = 0; i < 90; ++i) enc.on_video(picture(i * 33));
    EXPECT_EQ(count_texts("cast.size="), 0u);
    enc.on_video(picture(90 * 33));
    ASSERT_EQ(count_texts("cast.size="), 1u);
    EXPECT_EQ(texts.back(), "cast.size=960x540");
    EXPECT_NEAR(enc.encode_average_ms(), 30.0, 1e-9);
    for (std::uint32_t i = 91; i < 120; ++i) enc.on_video(picture(i * 33));
    EXPECT_EQ(count_texts("cast.size="), 1u);
}

// The first cast has enough pictures but is quick enough at 20 ms. The second is too slow at 40 ms
// but already has the size that a request would name.
TEST_F(CastFixture, NoSizeRequestWhenFastOrAlreadySmall) {
    {
        CastEncoder fast(ctx, io(std::make_shared<SteppingClock>(20ms)), kStream, 30);
        for (std::uint32_t i = 0; i < 100; ++i) fast.on_video(picture(i * 33));
    }
    {
        CastEncoder small(ctx, io(std::make_shared<SteppingClock>(40ms)), kStream, 30);
        for (std::uint32_t i = 0; i < 95; ++i) small.on_video(picture(i * 33, 960, 540));
    }
    EXPECT_EQ(count_texts("cast.size="), 0u);
}

TEST_F(CastFixture, RefusedSegmentsCountAsDroppedAndKeepTheirNumbers) {
    sink.capacity = 1;
    CastEncoder enc(ctx, io(), kStream, 0);
    // The pictures at 2000, 4000 and 6000 close segments 0, 1 and 2. The sink keeps the first and
    // refuses two, yet the last status still says seq 2: a refused segment uses up its number.
    for (std::uint32_t ts : {0u, 2000u, 4000u, 6000u}) enc.on_video(picture(ts));
    ASSERT_EQ(sink.segments.size(), 1u);
    EXPECT_EQ(enc.dropped(), 2u);
    EXPECT_EQ(sink.parsed(0).fps, 1);  // fps 0 is raised to 1
    EXPECT_NE(texts.back().find("cast.seq=2\n"), std::string::npos);
    EXPECT_NE(texts.back().find("cast.dropped=2"), std::string::npos);
    // A rate above 60 is lowered to 60.
    EXPECT_EQ(CastEncoder(ctx, io(), kStream, 75).fps(), 60);
}

// Sound without pictures for minutes must not build a segment readers refuse.
TEST_F(CastFixture, PendingSoundIsBoundedSoSegmentsStayReadable) {
    CastEncoder enc(ctx, io(), kStream, 30);
    const std::vector<std::int16_t> chunk(4800, 1000);
    for (std::uint32_t i = 0; i < 3000; ++i) enc.on_audio({i * 100, 48'000, chunk});  // 300 s
    enc.on_video(picture(300'000));
    enc.finish_segment(302'000);
    ASSERT_EQ(sink.segments.size(), 1u);
    EXPECT_LE(sink.segments[0].bytes.size(), kMaxSegmentBytes);
    const LiveSegment s = sink.parsed(0);
    ASSERT_FALSE(s.audio.empty());
    // The last chunk starts at 2999 * 100 = 299900 and is cut into ten blocks of 10 ms, the last
    // one 90 ms in.
    EXPECT_EQ(s.audio.back().ts, 299'900u + 90u);  // the newest sound is kept, the oldest dropped
}

// Scripted input for the thread body: items in order; a gap stands for a wait that ran
// out (the clock moves by the wait); when the script is done the channel is closed.
struct ScriptedInput final : CastInputSource {
    std::shared_ptr<FakeClock> clock;
    std::vector<std::optional<CastInput>> script;
    std::size_t pos = 0;
    std::optional<CastInput> next(std::chrono::milliseconds timeout) override {
        // The position stays at the end, so further calls keep answering with a stop.
        if (pos == script.size()) return CastStop{};
        const std::optional<CastInput>& item = script[pos++];
        if (!item) clock->advance(timeout);
        return item;
    }
};

TEST_F(CastFixture, TheLoopReportsStartLastSegmentAndEndInOrder) {
    ScriptedInput input;
    input.clock = clock;
    for (std::uint32_t ts = 0; ts < 500; ts += 100) input.script.push_back(CastInput{picture(ts)});
    input.script.push_back(std::nullopt);
    input.script.push_back(CastInput{CastStop{}});
    auto cast_io = io();
    cast_io.input = &input;
    // Runs on this thread and returns when the script ends, so the lists can be read without a
    // lock.
    run_cast_encoder(ctx, cast_io, kStream, 30);
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts.front(), "cast.state=starting\ncast.stream=" + kStream);
    // The order is read from the back: the last segment must be closed and reported before the
    // uploader finishes, and "ended" comes after both.
    EXPECT_EQ(texts[texts.size() - 3].rfind("cast.state=live\ncast.seq=0\ncast.frames=5\n", 0), 0u) << texts[texts.size() - 3];
    EXPECT_EQ(texts[texts.size() - 2], "<uploader finished>");
    EXPECT_EQ(texts.back(), "cast.state=ended");
    ASSERT_EQ(sink.segments.size(), 1u);
    // Closed at the last picture's stamp plus the 250 ms that passed since.
    EXPECT_EQ(sink.parsed(0).duration, 650u);
}

// The real thread over the real channel, for the thread sanitizer.
TEST_F(CastFixture, CastThreadRunsOverAChannelUntilItCloses) {
    auto ch = std::make_shared<Channel<CastInput>>(3);
    ChannelCastInput input(ch);
    std::mutex m;
    std::vector<std::string> thread_texts;
    auto cast_io = io();
    cast_io.input = &input;
    // Texts now arrive on the cast thread, so they go to a list with its own lock.
    cast_io.send_text = [&](std::string t) {
        std::lock_guard lock(m);
        thread_texts.push_back(std::move(t));
    };
    // The sink would otherwise write to the fixture's unguarded list from the cast thread.
    sink.log = nullptr;
    ctx.clock = system_clock();
    std::thread t = start_cast_thread(ctx, cast_io, kStream, 30);
    // The pictures at 2000 and 4000 each cut a segment, and closing the channel ends the third,
    // which began at 4000. Each sound chunk lasts 4800 / 24000 = 200 ms, the same as the step.
    for (std::uint32_t ts = 0; ts <= 4000; ts += 200) {
        ASSERT_TRUE(ch->send(picture(ts)));
        ch->send(CastAudio{ts, 24'000, std::vector<std::int16_t>(4800, 5)});
    }
    ch->close_sender();
    // The sink has no lock of its own, so its segments may only be read after the thread has
    // ended.
    t.join();
    std::lock_guard lock(m);
    ASSERT_FALSE(thread_texts.empty());
    EXPECT_EQ(thread_texts.front(), "cast.state=starting\ncast.stream=" + kStream);
    EXPECT_EQ(thread_texts.back(), "cast.state=ended");
    EXPECT_EQ(sink.segments.size(), 3u);
}

}  // namespace
}  // namespace cvh::live
