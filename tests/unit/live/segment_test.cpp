/*
 * Builds live segments in memory, turns them into bytes and reads them back, so the writer serves
 * as the reference for the reader. Hand-made damage and then seeded random damage to one good
 * buffer show what the reader refuses, and whatever it accepts must serialize to the same bytes
 * again. The remaining tests cover the size limit, the clamping of a duration and how finishing a
 * segment takes sound out of the pending queue.
 */
#include "live/segment.hpp"

#include <chrono>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

namespace cvh::live {
namespace {

// The first sound is stamped 10 ms before the segment starts, so the round trip also covers an
// entry older than its segment. Serialized, this is 338 bytes: 32 up to and including the video
// count, 28 of video entries, 4 for the audio count and 274 of audio entries.
LiveSegment sample_segment() {
    LiveSegment s;
    s.seq = 7;
    s.start = 10'000;
    s.duration = 2000;
    s.sample_rate = 48'000;
    s.width = 1280;
    s.height = 720;
    s.fps = 30;
    s.video = {{10'000, {0, 0, 0, 1, 0x65, 1, 2}}, {10'033, {0, 0, 0, 1, 0x41}}};
    s.audio = {{9'990, 480, std::vector<std::uint8_t>(244, 0x12)}, {10'000, 3, {1, 0, 5, 0, 0x21, 0x03}}};
    return s;
}

// Writes v low byte first, the byte order of the counts and lengths patched below. at() throws on
// an offset outside the buffer, so a wrong offset fails the test instead of corrupting memory.
void set_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(Segment, WriteThenReadGivesTheSameSegment) {
    const LiveSegment s = sample_segment();
    const auto bytes = serialize_live_segment(s);
    EXPECT_EQ(bytes.size(), serialized_segment_size(s));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "CVHL");
    auto back = parse_live_segment(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);

    // With no entries, what remains is the fixed fields and two zero counts, 36 bytes in total.
    LiveSegment empty;
    const auto e = serialize_live_segment(empty);
    ASSERT_EQ(e.size(), 36u);
    auto eb = parse_live_segment(e);
    ASSERT_TRUE(eb);
    EXPECT_TRUE(eb->video.empty() && eb->audio.empty());
}

TEST(Segment, ReaderRefusesMalformedSegments) {
    const auto good = serialize_live_segment(sample_segment());
    // The video count sits at 28 and the first entry at 32. An entry opens with its 4-byte stamp,
    // which puts its length at 36.
    const std::size_t video_count_at = 28;
    const std::size_t first_video_len_at = 32 + 4;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Each case edits its own copy of the good buffer, so one kind of damage can't hide another.
    auto with = [&](const char* what, auto edit) {
        auto b = good;
        edit(b);
        cases.push_back({what, b});
    };
    with("one byte more", [](auto& b) { b.push_back(0); });
    with("one byte short", [](auto& b) { b.pop_back(); });
    with("version 2", [](auto& b) { b[4] = 2; });
    with("audio format 0", [](auto& b) { b[27] = 0; });
    with("audio format 2", [](auto& b) { b[27] = 2; });
    with("bad magic", [](auto& b) { b[0] = 'X'; });
    // In the 338-byte sample 298 bytes follow this length field, so it is set to 299.
    with("video length one past the end", [&](auto& b) {
        set_u32(b, first_video_len_at, static_cast<std::uint32_t>(b.size() - (first_video_len_at + 4) + 1));
    });
    with("video length near 4 GiB", [&](auto& b) { set_u32(b, first_video_len_at, 0xffffffffu); });
    // A video entry takes at least 8 bytes. For 338 bytes the count becomes 43, and 43 empty
    // entries would already need 344.
    with("video count past what fits", [&](auto& b) { set_u32(b, video_count_at, static_cast<std::uint32_t>(b.size() / 8 + 1)); });
    with("audio count near 4 GiB", [&](auto& b) {
        // Found from the end: the two audio entries have 12-byte headers and 244 and 6 bytes of
        // data, and the 4-byte count stands before them.
        const std::size_t audio_count_at = b.size() - (12 + 244) - (12 + 6) - 4;
        set_u32(b, audio_count_at, 0xfffffff0u);
    });
    // These lengths end in or right after the magic, around the audio format byte at 27, inside
    // the video count and inside the first video stamp.
    for (std::size_t n : {0u, 3u, 4u, 5u, 26u, 27u, 28u, 31u, 35u}) {
        cases.push_back({"cut to a short prefix", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))});
    }
    for (const Case& c : cases) EXPECT_FALSE(parse_live_segment(c.bytes)) << c.what << " (" << c.bytes.size() << " bytes)";
}

TEST(Segment, SizeLimitIsFourMiB) {
    // One video entry that fills the buffer to exactly the limit, then one byte more.
    LiveSegment s;
    s.video.push_back({0, std::vector<std::uint8_t>(kMaxSegmentBytes - kEmptySegmentBytes - kVideoEntryHeaderBytes, 9)});
    auto bytes = serialize_live_segment(s);
    ASSERT_EQ(bytes.size(), kMaxSegmentBytes);
    EXPECT_TRUE(parse_live_segment(bytes));
    // The lengths inside still agree with the buffer, so the refusal can come only from the limit.
    s.video[0].bytes.push_back(9);
    EXPECT_FALSE(parse_live_segment(serialize_live_segment(s)));
}

TEST(Segment, DurationAndAudioSelection) {
    // The length is clamped to 1 to 4000 ms. An end at or before the start gives 1, where an
    // unsigned subtraction such as 900 - 1000 would wrap, and 8000 gives 4000.
    struct Case {
        std::uint32_t start, end, duration;
    } cases[] = {{1000, 1000, 1}, {1000, 900, 1}, {1000, 1001, 1}, {1000, 3000, 2000}, {1000, 5000, 4000}, {1000, 9000, 4000}};
    for (const Case& c : cases) EXPECT_EQ(segment_duration(c.start, c.end), c.duration) << c.start << ".." << c.end;

    LiveSegment s;
    s.start = 1000;
    // The queue is deliberately out of order. 500 is taken although it precedes the start, 3000
    // stops the taking because the end is exclusive, and 1500 stays queued behind it.
    std::deque<SegmentAudioEntry> pending = {{500, 1, {0, 0, 0, 0, 0}}, {2999, 1, {0, 0, 0, 0, 0}},
                                             {3000, 1, {0, 0, 0, 0, 0}}, {1500, 1, {0, 0, 0, 0, 0}}};
    auto bytes = finish_live_segment(s, pending, 3000);
    EXPECT_EQ(s.duration, 2000u);
    ASSERT_EQ(s.audio.size(), 2u);  // stops at the first block not before the end
    EXPECT_EQ(s.audio[1].ts, 2999u);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending.front().ts, 3000u);
    EXPECT_EQ(parse_live_segment(bytes)->audio, s.audio);
}

// Random and mutated inputs never crash the reader and never read past the buffer (run it
// under the address sanitizer). CVH_FUZZ_SECONDS runs it longer by hand.
TEST(Segment, RandomInputNeverCrashesTheReader) {
    // The loop is bounded by real time, so the number of runs differs between machines while the
    // seed stays fixed. A variable that doesn't parse as a number gives 0 seconds, and the check
    // on the number of runs then fails.
    double seconds = 1.5;
    if (const char* s = std::getenv("CVH_FUZZ_SECONDS")) seconds = std::atof(s);
    const auto good = serialize_live_segment(sample_segment());
    std::mt19937_64 rng(12345);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::size_t runs = 0, accepted = 0;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<std::uint8_t> b;
        // One value in three gives noise, the other two give an edited good segment.
        switch (rng() % 3) {
            case 0: {  // pure noise behind a valid prefix
                // Keeps 0 to 32 bytes, so the noise can begin anywhere from the magic to just
                // after the video count.
                b.assign(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(rng() % 33));
                const std::size_t n = rng() % 512;
                for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
                break;
            }
            default: {  // a valid segment with a few bytes flipped, cut or added
                b = good;
                const int edits = 1 + static_cast<int>(rng() % 4);
                for (int e = 0; e < edits; ++e) {
                    switch (rng() % 3) {
                        case 0: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
                        case 1: b.resize(rng() % (b.size() + 1)); break;
                        case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), static_cast<std::uint8_t>(rng())); break;
                    }
                    // An empty buffer ends the edits, since the next one could take a remainder by
                    // a size of zero.
                    if (b.empty()) break;
                }
            }
        }
        if (auto s = parse_live_segment(b)) {
            ++accepted;
            // Whatever is accepted is exactly what it says it is.
            ASSERT_EQ(serialize_live_segment(*s), b);
        }
        ++runs;
    }
    EXPECT_GT(runs, 1000u);
    RecordProperty("runs", static_cast<int>(runs));
    RecordProperty("accepted", static_cast<int>(accepted));
}

}  // namespace
}  // namespace cvh::live
