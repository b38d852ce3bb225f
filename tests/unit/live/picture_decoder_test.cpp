#include "live/picture_decoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "picture_test_util.hpp"
#include "wine_limits.hpp"

// The streams of tests/data/live, built into the program.
std::string_view live_stream(std::string_view file_name);

namespace cvh::live {
namespace {

// The access units of a stored stream: each one's length (4 bytes, big-endian), then
// its bytes.
std::vector<std::vector<std::uint8_t>> access_units(std::string_view file) {
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t pos = 0;
    while (file.size() - pos >= 4) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(file.data() + pos);
        const std::size_t n = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
        if (n > file.size() - pos - 4) break;
        out.emplace_back(p + 4, p + 4 + n);
        pos += 4 + n;
    }
    EXPECT_EQ(pos, file.size()) << "the stream ends inside an access unit";
    return out;
}

// Mean difference of the colour channels of two RGBA pictures of one size.
double mean_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::uint64_t sum = 0, n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (i % 4 == 3) continue;
        sum += static_cast<std::uint64_t>(std::abs(int(a[i]) - int(b[i])));
        ++n;
    }
    return n ? static_cast<double>(sum) / static_cast<double>(n) : 255.0;
}

// The colour matrix in exact thousandths, floored and clamped: what every pixel must be.
std::array<std::uint8_t, 3> expected_rgb(int y, int u, int v) {
    const long yy = 1164L * (y - 16), uu = u - 128, vv = v - 128;
    const long sums[3] = {yy + 1596 * vv, yy - 392 * uu - 813 * vv, yy + 2017 * uu};
    std::array<std::uint8_t, 3> out{};
    for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(sums[c] < 0 ? 0 : std::min(sums[c] / 1000, 255L));
    return out;
}

// The conversion as the watch calls it (on this processor's best steps) and the
// baseline one, which every x86-64 processor runs.
using Convert = void (*)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, int, int, std::uint32_t,
                         std::uint32_t, std::vector<std::uint8_t>&);
const std::pair<const char*, Convert> kConversions[] = {{"best", i420_to_rgba}, {"baseline", detail::i420_to_rgba_baseline}};

// Planes with rows longer than the picture, as decoders hand them out.
struct Planes {
    int y_stride, uv_stride;
    std::vector<std::uint8_t> y, u, v;
    Planes(std::uint32_t w, std::uint32_t h, int pad)
        : y_stride(static_cast<int>(w) + pad), uv_stride(static_cast<int>((w + 1) / 2) + pad),
          y(static_cast<std::size_t>(y_stride) * h, 0xaa), u(static_cast<std::size_t>(uv_stride) * ((h + 1) / 2), 0xaa),
          v(u.size(), 0xaa) {}
    std::uint8_t& Y(std::uint32_t x, std::uint32_t row) { return y[row * static_cast<std::size_t>(y_stride) + x]; }
    std::uint8_t& U(std::uint32_t cx, std::uint32_t cy) { return u[cy * static_cast<std::size_t>(uv_stride) + cx]; }
    std::uint8_t& V(std::uint32_t cx, std::uint32_t cy) { return v[cy * static_cast<std::size_t>(uv_stride) + cx]; }
    void convert(Convert f, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& rgba) const {
        f(y.data(), u.data(), v.data(), y_stride, uv_stride, w, h, rgba);
    }
};

// Colours by their expected bytes, worked out by hand: the ends of both ranges, studio
// white (1.164 * 219 is 254.916), and sums that are exactly whole (186 and 31), where
// single-precision arithmetic lands just under and would give one less. Each fills a
// picture whose rows take the 32- and 16-pixel steps and the pixel-by-pixel rest, with an
// odd last row.
TEST(I420ToRgba, ConvertsColoursExactly) {
    struct Case {
        int y, u, v;
        std::array<std::uint8_t, 3> rgb;
    };
    const Case cases[] = {
        {16, 128, 128, {0, 0, 0}},        {235, 128, 128, {254, 254, 254}}, {0, 128, 128, {0, 0, 0}},
        {255, 128, 128, {255, 255, 255}}, {126, 128, 128, {128, 128, 128}}, {128, 0, 0, {0, 255, 0}},
        {128, 255, 255, {255, 0, 255}},   {81, 90, 240, {254, 0, 0}},       {14, 0, 246, {186, 0, 0}},
        {0, 18, 120, {0, 31, 0}},         {82, 90, 240, {255, 0, 0}},       {255, 255, 255, {255, 125, 255}},
    };
    constexpr std::uint32_t kW = 51, kH = 5;
    for (const auto& [name, convert] : kConversions) {
        for (const Case& c : cases) {
            Planes p(kW, kH, 5);
            for (std::uint32_t row = 0; row < kH; ++row)
                for (std::uint32_t x = 0; x < kW; ++x) p.Y(x, row) = static_cast<std::uint8_t>(c.y);
            for (std::uint32_t cy = 0; cy < (kH + 1) / 2; ++cy)
                for (std::uint32_t cx = 0; cx < (kW + 1) / 2; ++cx) {
                    p.U(cx, cy) = static_cast<std::uint8_t>(c.u);
                    p.V(cx, cy) = static_cast<std::uint8_t>(c.v);
                }
            std::vector<std::uint8_t> rgba;
            p.convert(convert, kW, kH, rgba);
            ASSERT_EQ(rgba.size(), std::size_t{kW} * kH * 4);
            for (std::size_t i = 0; i < kW * kH; ++i) {
                const std::array<std::uint8_t, 4> want{c.rgb[0], c.rgb[1], c.rgb[2], 255};
                const std::array<std::uint8_t, 4> got{rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]};
                ASSERT_EQ(got, want) << name << ": Y " << c.y << " U " << c.u << " V " << c.v << ", pixel " << i;
            }
        }
    }
}

// Every Y, U and V together: one picture per U, a chroma sample per V along the row, and
// the four pixels under each sample taking four of the Y values.
TEST(I420ToRgba, EveryInputGivesTheExactColour) {
    constexpr std::uint32_t kW = 512, kH = 128;
    Planes p(kW, kH, 0);
    std::vector<std::uint8_t> rgba;
    for (const auto& [name, convert] : kConversions) {
        for (int u = 0; u < 256; ++u) {
            for (std::uint32_t cy = 0; cy < kH / 2; ++cy)
                for (std::uint32_t cx = 0; cx < kW / 2; ++cx) {
                    p.U(cx, cy) = static_cast<std::uint8_t>(u);
                    p.V(cx, cy) = static_cast<std::uint8_t>(cx);
                    for (std::uint32_t k = 0; k < 4; ++k) p.Y(2 * cx + k % 2, 2 * cy + k / 2) = static_cast<std::uint8_t>(4 * cy + k);
                }
            p.convert(convert, kW, kH, rgba);
            for (std::uint32_t row = 0; row < kH; ++row)
                for (std::uint32_t x = 0; x < kW; ++x) {
                    const std::uint8_t* px = &rgba[(std::size_t{row} * kW + x) * 4];
                    const auto want = expected_rgb(p.Y(x, row), u, static_cast<int>(x / 2));
                    ASSERT_TRUE(px[0] == want[0] && px[1] == want[1] && px[2] == want[2] && px[3] == 255)
                        << name << ": Y " << int(p.Y(x, row)) << " U " << u << " V " << x / 2 << ": got " << int(px[0]) << " "
                        << int(px[1]) << " " << int(px[2]) << " " << int(px[3]);
                }
        }
    }
}

// Varied planes of odd sizes: each pixel takes the chroma of its own 2 x 2 block, rows
// are found by their strides, and the buffer is resized to the picture, larger or smaller.
TEST(I420ToRgba, EachPixelTakesItsBlocksChroma) {
    std::vector<std::uint8_t> rgba(7);
    for (const auto& [name, convert] : kConversions) {
        for (const auto& [w, h] : {std::pair{37u, 9u}, std::pair{16u, 2u}, std::pair{1u, 1u}, std::pair{50u, 3u}, std::pair{83u, 4u}}) {
            Planes p(w, h, 3);
            std::uint32_t seed = 12345u + w;
            auto next = [&seed] {
                seed = seed * 1103515245u + 12345u;
                return static_cast<std::uint8_t>(seed >> 16);
            };
            for (auto* plane : {&p.y, &p.u, &p.v})
                for (auto& b : *plane) b = next();
            p.convert(convert, w, h, rgba);
            ASSERT_EQ(rgba.size(), std::size_t{w} * h * 4);
            for (std::uint32_t row = 0; row < h; ++row)
                for (std::uint32_t x = 0; x < w; ++x) {
                    const std::uint8_t* px = &rgba[(std::size_t{row} * w + x) * 4];
                    const auto want = expected_rgb(p.Y(x, row), p.U(x / 2, row / 2), p.V(x / 2, row / 2));
                    ASSERT_TRUE(px[0] == want[0] && px[1] == want[1] && px[2] == want[2] && px[3] == 255)
                        << name << ", " << w << "x" << h << " pixel " << x << "," << row;
                }
        }
    }
}

// A stream our Linux encoder made (tests/support/live/make_test_stream_main.cpp) of 96 x
// 72 pictures, a height that is no whole number of macroblocks: every picture comes out
// at that size, in order, and looks like the picture it was made from (the encoding is
// lossy, so "like" is a small mean difference, and smaller than to its neighbours).
TEST(PictureDecoder, DecodesAStreamOurEncoderMade) {
    constexpr std::uint32_t kW = 96, kH = 72;
    const auto units = access_units(live_stream("pattern-96x72.h264s"));
    ASSERT_EQ(units.size(), 12u);
    auto dec = PictureDecoder::create();
    ASSERT_TRUE(dec);
    std::vector<std::vector<std::uint8_t>> pictures;
    auto keep = [&](const Result<const RgbaPicture*>& pic, const char* when) {
        ASSERT_TRUE(pic) << when << ": " << launch_error_text(pic.error());
        if (*pic == nullptr) return;
        EXPECT_EQ((*pic)->width, kW) << when;
        EXPECT_EQ((*pic)->height, kH) << when;
        EXPECT_EQ((*pic)->rgba.size(), std::size_t{kW} * kH * 4) << when;
        pictures.push_back((*pic)->rgba);
    };
    if (testing::under_wine()) {
        // Wine's decoder holds back as many pictures as the machine has processors, less
        // one, and ignores the drain: the stream goes in again (it starts with its own
        // parameters and a keyframe) until a whole stream's worth has come out.
        for (int round = 0; round < testing::kWineDecoderRounds && pictures.size() < units.size(); ++round)
            for (const auto& au : units) keep(dec->decode(au), "decode");
        ASSERT_GE(pictures.size(), units.size());
    } else {
        for (const auto& au : units) keep(dec->decode(au), "decode");
        for (int i = 0; i < 16; ++i) {
            auto pic = dec->drain();
            keep(pic, "drain");
            if (!pic || *pic == nullptr) break;
        }
        ASSERT_EQ(pictures.size(), units.size());
    }
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const auto made = static_cast<std::uint32_t>(i % units.size());
        const double own = mean_difference(pictures[i], testing::synthetic_picture(kW, kH, made));
        EXPECT_LT(own, 12.0) << "picture " << i;
        const double next = mean_difference(pictures[i], testing::synthetic_picture(kW, kH, made + 1));
        EXPECT_LT(own, next) << "picture " << i << " looks more like the next one";
    }
}

// Decoding into the caller's buffer gives the same picture, after what the buffer held,
// and leaves the buffer as it was while no picture comes out.
TEST(PictureDecoder, DecodeAppendGivesThePictureAfterTheCallersBytes) {
    const auto units = access_units(live_stream("pattern-96x72.h264s"));
    auto own = PictureDecoder::create(), appending = PictureDecoder::create();
    ASSERT_TRUE(own && appending);
    const std::vector<std::uint8_t> header = {7, 'h', 'e', 'a', 'd', 'e', 'r'};
    int pictures = 0;
    // Under Wine the stream goes in again until pictures come past what its decoder holds
    // back.
    const int rounds = testing::under_wine() ? testing::kWineDecoderRounds : 1;
    for (int round = 0; round < rounds && pictures == 0; ++round) {
        for (const auto& au : units) {
            auto expected = own->decode(au);
            std::vector<std::uint8_t> out = header;
            auto size = appending->decode_append(au, out);
            ASSERT_TRUE(expected && size);
            ASSERT_EQ(*expected != nullptr, size->has_value());
            std::vector<std::uint8_t> want = header;
            if (*expected) {
                ++pictures;
                EXPECT_EQ((*size)->width, (*expected)->width);
                EXPECT_EQ((*size)->height, (*expected)->height);
                want.insert(want.end(), (*expected)->rgba.begin(), (*expected)->rgba.end());
            }
            EXPECT_EQ(out, want);
        }
    }
    EXPECT_GE(pictures, 1);
}

}  // namespace
}  // namespace cvh::live
