/*
 * Checks the RGBA to I420 conversion, the bitrate choice, the size limits and the encoder's H.264
 * output. The conversion tests compare each sample with integer formulas, while the stream tests
 * send synthetic pictures through encode_stream, which converts and encodes them and notes where
 * segments begin. That result goes to a scratch file for ffprobe or ffmpeg, and its separate
 * access units also go through PictureDecoder. Picture order ties these together: the nth access
 * unit must match the nth frame the outside tools report.
 */
#include "live/picture_encoder.hpp"

#include <random>

#include <gtest/gtest.h>

#include "live/picture_decoder.hpp"
#include "live_test_util.hpp"
#include "picture_test_util.hpp"
#include "wine_limits.hpp"

namespace cvh::live {
namespace {

using testing::ScratchDir;

TEST(PictureEncoder, Bt601ConversionOfPlainColours) {
    // Worked for red: Y is ((66 * 255 + 128) >> 8) + 16 = 82. U works on the block's sum of 1020:
    // ((-38 * 1020 + 512) >> 10) + 128 = 90, where the negative shift rounds down to -38.
    struct Case {
        std::uint8_t r, g, b;
        std::uint8_t y, u, v;
    } cases[] = {{0, 0, 0, 16, 128, 128},
                 {255, 255, 255, 235, 128, 128},
                 {255, 0, 0, 82, 90, 240},
                 {0, 0, 255, 41, 240, 110}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> rgba;
        // Alpha runs from 0 to 255 across the sixteen pixels, so if it leaked into the result the
        // samples of a plane would differ.
        for (int i = 0; i < 4 * 4; ++i) rgba.insert(rgba.end(), {c.r, c.g, c.b, static_cast<std::uint8_t>(i * 17)});
        std::vector<std::uint8_t> i420;
        rgba_to_i420(rgba, 4, 4, i420);
        ASSERT_EQ(i420.size(), 24u);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(i420[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        for (int i = 16; i < 20; ++i) EXPECT_EQ(i420[i], c.u);
        for (int i = 20; i < 24; ++i) EXPECT_EQ(i420[i], c.v);
    }
    // Chroma is the mean of each 2 x 2 block: a block half red, half blue.
    std::vector<std::uint8_t> mixed = {255, 0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0, 0, 0, 255, 0};
    std::vector<std::uint8_t> i420;
    rgba_to_i420(mixed, 2, 2, i420);
    // Index 4 is the single U sample, right after four Y samples, and index 5 is V. Two red and
    // two blue pixels give sums of 510 each, so U is 37 + 128 = 165 and V is 47 + 128 = 175.
    EXPECT_EQ(i420[4], ((-38 * 510 + 112 * 510 + 512) >> 10) + 128);
    EXPECT_EQ(i420[5], ((112 * 510 - 18 * 510 + 512) >> 10) + 128);
}

// Every sample of random pictures against the integer rules themselves (widths that
// mix the 32- and 16-pixel wide paths with tails left to the plain rules).
TEST(PictureEncoder, I420ConversionFollowsTheRulesEverywhere) {
    // The fixed seed gives the same pictures on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (auto [w, h] : {std::pair{16u, 16u}, std::pair{38u, 6u}, std::pair{54u, 4u}, std::pair{66u, 4u},
                        std::pair{1286u, 4u}}) {
        std::vector<std::uint8_t> rgba(w * h * 4);
        for (auto& b : rgba) b = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> i420;
        rgba_to_i420(rgba, w, h, i420);
        auto px = [&](std::uint32_t x, std::uint32_t y, int c) { return static_cast<int>(rgba[(y * w + x) * 4 + c]); };
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                ASSERT_EQ(i420[y * w + x], ((66 * px(x, y, 0) + 129 * px(x, y, 1) + 25 * px(x, y, 2) + 128) >> 8) + 16)
                    << w << "x" << h << " at " << x << "," << y;
        for (std::uint32_t cy = 0; cy < h / 2; ++cy) {
            for (std::uint32_t cx = 0; cx < w / 2; ++cx) {
                int sum[3] = {0, 0, 0};
                // The four pixels are summed, not averaged: the shift by 10 below divides by 256
                // and by 4 at once, so rounding happens a single time. Averaging first could
                // change the result by one.
                for (int c = 0; c < 3; ++c)
                    sum[c] = px(2 * cx, 2 * cy, c) + px(2 * cx + 1, 2 * cy, c) + px(2 * cx, 2 * cy + 1, c) + px(2 * cx + 1, 2 * cy + 1, c);
                const std::size_t at = cy * (w / 2) + cx;
                ASSERT_EQ(i420[w * h + at], ((-38 * sum[0] - 74 * sum[1] + 112 * sum[2] + 512) >> 10) + 128) << cx << "," << cy;
                ASSERT_EQ(i420[w * h + (w / 2) * (h / 2) + at], ((112 * sum[0] - 94 * sum[1] - 18 * sum[2] + 512) >> 10) + 128)
                    << cx << "," << cy;
            }
        }
    }
}

// The expected rates fit 3,000,000 at 1280x720 scaled by area, held between 500,000 and 4,000,000.
// For example, 960x540 has 0.5625 of that area and gets 1,687,500, while 1920x1080 would scale to
// 6,750,000 and is capped.
TEST(PictureEncoder, BitrateFollowsThePictureArea) {
    EXPECT_EQ(target_bitrate(16, 16), 500'000u);
    EXPECT_EQ(target_bitrate(1280, 720), 3'000'000u);
    EXPECT_EQ(target_bitrate(1920, 1080), 4'000'000u);
    EXPECT_EQ(target_bitrate(960, 540), 1'687'500u);
}

TEST(PictureEncoder, LargestSizesInitialiseAndLargerOnesAreRefused) {
    CVH_SKIP_WITHOUT_H264_ENCODER();
    struct Case {
        std::uint32_t w, h;
        // The limit is on the sides, in either orientation, and not on the area: 2162x2162 has far
        // fewer pixels than 3840x2160 but is refused because its shorter side is above 2160.
        bool ok;
    } cases[] = {{3840, 2160, true}, {2160, 3840, true}, {3842, 2160, false}, {2160, 3842, false}, {2162, 2162, false}};
    for (const Case& c : cases) {
        auto enc = create_picture_encoder(c.w, c.h, 30);
        // Creation succeeds for the oversized cases too; the refusal comes from the first
        // encode_picture call.
        ASSERT_TRUE(enc);
        std::vector<std::uint8_t> i420(std::size_t{c.w} * c.h * 3 / 2, 128);
        auto out = encode_picture(*enc, i420, c.w, c.h, 0);
        ASSERT_EQ(out.has_value(), c.ok) << c.w << "x" << c.h;
        if (!c.ok) {
            EXPECT_EQ(launch_error_text(out.error()), "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
        }
    }
}

// Three segments' worth of pictures, each segment opened with an IDR request, written as
// one elementary stream for the independent tools.
struct EncodedStream {
    std::vector<std::vector<std::uint8_t>> pictures;
    // Indices into pictures, not input frame numbers; the two drift apart once the encoder skips a
    // frame.
    std::vector<std::size_t> segment_starts;
    std::vector<std::uint8_t> stream;
};

EncodedStream encode_stream(std::uint32_t w, std::uint32_t h, int segments, int per_segment) {
    EncodedStream s;
    auto enc = create_picture_encoder(w, h, 30);
    EXPECT_TRUE(enc);
    std::vector<std::uint8_t> i420;
    bool segment_opened = false;
    for (int f = 0; f < segments * per_segment; ++f) {
        if (f % per_segment == 0) {
            force_idr(*enc);
            // Stays set until a picture really comes out. If the first frame of a segment is
            // skipped, the start recorded is the next picture that was encoded, which is where the
            // requested keyframe is expected.
            segment_opened = true;
        }
        rgba_to_i420(testing::synthetic_picture(w, h, static_cast<std::uint32_t>(f)), w, h, i420);
        auto out = encode_picture(*enc, i420, w, h, static_cast<std::uint32_t>(f * 33));
        // A fatal ASSERT only compiles in functions returning void, so a failure is recorded here
        // and the next line passes over the frame.
        EXPECT_TRUE(out);
        if (!out || out->empty()) continue;  // skipped by rate control
        if (segment_opened) s.segment_starts.push_back(s.pictures.size());
        segment_opened = false;
        // The bytes must be copied into the stream before the move below empties the buffer.
        s.stream.insert(s.stream.end(), out->begin(), out->end());
        s.pictures.push_back(std::move(*out));
    }
    return s;
}

TEST(PictureEncoder, FfprobeSeesConstrainedBaselineWithAKeyframeAtEverySegment) {
    CVH_SKIP_WITHOUT_H264_ENCODER();
    constexpr std::uint32_t kW = 640, kH = 360;
    const EncodedStream s = encode_stream(kW, kH, 3, 15);
    // Of the 45 frames put in, rate control may skip up to 15. The next check still needs a
    // picture from each of the three segments.
    ASSERT_GE(s.pictures.size(), 30u);
    ASSERT_EQ(s.segment_starts.size(), 3u);
    ScratchDir dir;
    testing::write_bytes(dir / "cast.h264", s.stream);
    // run_output leaves the status alone if the command can't be started, so beginning at -1 keeps
    // that from passing as success.
    int rc = -1;
    const std::string streams = testing::run_output(
        "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile,width,height -of default=nw=1 '" +
            (dir / "cast.h264").string() + "'",
        &rc);
    ASSERT_EQ(rc, 0) << streams;
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("profile=Constrained Baseline"), std::string::npos) << streams;
    // The newline in the search text keeps a longer number such as 6400 from matching.
    EXPECT_NE(streams.find("width=640\n"), std::string::npos) << streams;
    EXPECT_NE(streams.find("height=360\n"), std::string::npos) << streams;

    const std::string frames = testing::run_output(
        "ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 '" + (dir / "cast.h264").string() + "'",
        &rc);
    ASSERT_EQ(rc, 0);
    std::vector<int> keys;
    // Only the flag digits are kept, so separators and line ends in the output don't matter.
    for (char c : frames)
        if (c == '0' || c == '1') keys.push_back(c - '0');
    ASSERT_EQ(keys.size(), s.pictures.size()) << frames;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Checked both ways: a segment start that is no keyframe fails, and so does an extra
        // keyframe inside a segment.
        const bool segment_start = std::find(s.segment_starts.begin(), s.segment_starts.end(), i) != s.segment_starts.end();
        EXPECT_EQ(keys[i], segment_start ? 1 : 0) << "picture " << i;
    }
}

TEST(PictureEncoder, OurDecodeEqualsFfmpegs) {
    CVH_SKIP_WITHOUT_H264_ENCODER();
    constexpr std::uint32_t kW = 320, kH = 240;
    const EncodedStream s = encode_stream(kW, kH, 2, 10);
    ScratchDir dir;
    testing::write_bytes(dir / "cast.h264", s.stream);
    int rc = -1;
    // Error output is folded into the captured text, so the assertion on the exit status can show
    // what ffmpeg said.
    const std::string out = testing::run_output("ffmpeg -v error -threads 1 -i '" + (dir / "cast.h264").string() +
                                                    "' -f rawvideo -pix_fmt yuv420p '" + (dir / "ff.yuv").string() + "' 2>&1",
                                                &rc);
    ASSERT_EQ(rc, 0) << out;
    const auto yuv = testing::read_bytes(dir / "ff.yuv");
    const std::size_t frame_bytes = kW * kH * 3 / 2;
    // Equal totals mean ffmpeg neither dropped nor repeated a picture, which the offset i *
    // frame_bytes below relies on.
    ASSERT_EQ(yuv.size(), frame_bytes * s.pictures.size());

    auto dec = PictureDecoder::create();
    ASSERT_TRUE(dec);
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < s.pictures.size(); ++i) {
        auto pic = dec->decode(s.pictures[i]);
        ASSERT_TRUE(pic) << "picture " << i;
        // Each access unit must give its picture at once; this loop never drains the decoder, so
        // one held back would fail here.
        ASSERT_NE(*pic, nullptr) << "picture " << i;
        ASSERT_EQ((*pic)->width, kW);
        ASSERT_EQ((*pic)->height, kH);
        const std::uint8_t* f = yuv.data() + i * frame_bytes;
        // For 320x240 the U plane starts at byte 76,800 and V at 96,000. Rows have no padding, so
        // the strides equal the plane widths. Both sides then being RGBA, they are compared byte
        // for byte with no tolerance.
        i420_to_rgba(f, f + kW * kH, f + kW * kH + kW * kH / 4, kW, kW / 2, kW, kH, expected);
        ASSERT_TRUE((*pic)->rgba == expected) << "picture " << i << " differs from ffmpeg's";
    }
}

TEST(PictureDecoder, GarbageIsAnErrorOrNoPictureNeverACrash) {
    auto dec = PictureDecoder::create();
    ASSERT_TRUE(dec);
    std::vector<std::uint8_t> junk = {0, 0, 0, 1, 0x65, 0xff, 0x00, 0x13, 0x37};
    auto r = dec->decode(junk);
    // Either outcome passes, since how the decoder reports such bytes is left open; only a picture
    // made from them fails. The result is dereferenced only once it is known to hold a value.
    EXPECT_TRUE(!r || *r == nullptr);
}

}  // namespace
}  // namespace cvh::live
