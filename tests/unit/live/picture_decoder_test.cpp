#include "live/picture_decoder.hpp"

#include <gtest/gtest.h>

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
    for (const auto& au : units) keep(dec->decode(au), "decode");
    for (int i = 0; i < 16; ++i) {
        auto pic = dec->drain();
        keep(pic, "drain");
        if (!pic || *pic == nullptr) break;
    }
    if (testing::under_wine()) {
        // Wine 8's decoder gives its first picture after the eighth access unit and
        // ignores the drain, so the last seven pictures of a stream never come out.
        ASSERT_GE(pictures.size(), 1u);
    } else {
        ASSERT_EQ(pictures.size(), units.size());
    }
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const double own = mean_difference(pictures[i], testing::synthetic_picture(kW, kH, static_cast<std::uint32_t>(i)));
        EXPECT_LT(own, 12.0) << "picture " << i;
        const double next = mean_difference(pictures[i], testing::synthetic_picture(kW, kH, static_cast<std::uint32_t>(i + 1)));
        EXPECT_LT(own, next) << "picture " << i << " looks more like the next one";
    }
}

}  // namespace
}  // namespace cvh::live
