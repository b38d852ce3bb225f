/*
 * Checks the IMA ADPCM codec from single codes up to whole blocks and then against an independent
 * decoder. A state of predictor and step index runs through every call: decoding a code moves it
 * on, and each block's header stores it so that the block can be decoded alone. The encoder must
 * therefore follow the same state the decoder will rebuild, which the block tests compare sample
 * by sample. The last test wraps the blocks in a WAV file and needs the sox program.
 */
#include "live/adpcm.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "live_test_util.hpp"

namespace cvh::live {
namespace {

using testing::ScratchDir;

// The low three bits of a code add step, step/2 and step/4 to a base of step/8, and bit 3 makes
// the sum negative. With step 7, code 7 gives 0 + 7 + 3 + 1 = 11. The returned sample is the new
// predictor, clamped to 16 bits.
TEST(Adpcm, NibbleDecodeSteps) {
    struct Case {
        AdpcmState from;
        std::uint8_t code;
        std::int16_t sample;
        AdpcmState to;
    } cases[] = {
        {{0, 0}, 0, 0, {0, 0}},          // diff 7 >> 3 = 0, index clamped at 0
        {{0, 0}, 7, 11, {11, 8}},        // 0 + 7 + 3 + 1, index + 8
        {{0, 0}, 8, 0, {0, 0}},          // negative zero
        {{0, 5}, 8, -1, {-1, 4}},        // step 12: 12 >> 3 = 1 subtracted
        {{100, 88}, 1, 12386, {12386, 87}},  // step 32767: 4095 + 8191
        {{32767, 88}, 7, 32767, {32767, 88}},
        {{-32768, 88}, 15, -32768, {-32768, 88}},
    };
    for (const Case& c : cases) {
        AdpcmState s = c.from;
        EXPECT_EQ(adpcm_decode_nibble(s, c.code), c.sample) << "code " << int(c.code) << " from " << c.from.predictor;
        EXPECT_EQ(s.predictor, c.to.predictor);
        EXPECT_EQ(s.step_index, c.to.step_index);
    }
}

TEST(Adpcm, StateStaysInRangeUnderAnyCodes) {
    // The fixed seed makes a failing run repeat exactly.
    std::mt19937 rng(7);
    AdpcmState s;
    for (int i = 0; i < 100'000; ++i) {
        // Long runs of one sign push the predictor and index to both ends.
        const std::uint8_t code = static_cast<std::uint8_t>((i / 500) % 2 ? 7 | (rng() & 8) : rng() & 15);
        adpcm_decode_nibble(s, code);
        ASSERT_GE(s.step_index, 0);
        ASSERT_LE(s.step_index, 88);
        ASSERT_GE(s.predictor, -32768);
        ASSERT_LE(s.predictor, 32767);
    }
    // 7 and 15 are the largest steps up and down. Each raises the index by 8, so it reaches 88
    // after 11 codes and the predictor is then soon pinned at its limit.
    AdpcmState up, down;
    for (int i = 0; i < 200; ++i) {
        adpcm_decode_nibble(up, 7);
        adpcm_decode_nibble(down, 15);
    }
    EXPECT_EQ(up.predictor, 32767);
    EXPECT_EQ(down.predictor, -32768);
}

TEST(Adpcm, BlockLayoutAndMalformedBlocks) {
    AdpcmState s;
    const std::vector<std::int16_t> one = {1000};
    // A block is a 4-byte header and half a byte per sample, rounded up: one sample takes 5 bytes
    // and 480 take 4 + 240 = 244. With an odd count the spare upper half of the last byte is 0.
    auto b1 = encode_adpcm_block(s, one);
    ASSERT_EQ(b1.size(), 5u);
    EXPECT_EQ(b1[4] >> 4, 0);
    std::vector<std::int16_t> many(480, -1200);
    AdpcmState s2{-300, 12};
    auto b480 = encode_adpcm_block(s2, many);
    ASSERT_EQ(b480.size(), 244u);
    // The header holds the state from before the first sample, although encoding has since moved
    // s2 on.
    EXPECT_EQ(b480[0] | (b480[1] << 8), 0xfed4);  // -300 little-endian
    EXPECT_EQ(b480[2], 12);
    EXPECT_EQ(b480[3], 0);

    const std::vector<std::uint8_t> five = {0, 0, 0, 0, 0x21};
    const std::vector<std::uint8_t> six = {0, 0, 0, 0, 0x21, 0x03};
    const std::vector<std::uint8_t> header_only = {0, 0, 0, 0};
    const std::vector<std::uint8_t> bad_index = {0, 0, 89, 0, 0, 0};
    // Three samples need two data bytes, so five bytes are one short and the whole block is
    // refused, not cut down. No samples at all is valid as long as the header is complete, and a
    // step index of 89 is out of range.
    EXPECT_FALSE(decode_adpcm_block(five, 3));
    EXPECT_EQ(decode_adpcm_block(six, 3)->size(), 3u);
    EXPECT_TRUE(decode_adpcm_block(header_only, 0)->empty());
    EXPECT_FALSE(decode_adpcm_block(std::vector<std::uint8_t>{0, 0, 0}, 0));
    EXPECT_FALSE(decode_adpcm_block(bad_index, 2));
}

// Two sines peak at 18000 together and the noise adds up to 2000, so only the burst in the middle
// reaches the ends of the range. The same seed gives the same samples.
std::vector<std::int16_t> test_tone(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48'000.0;
        const double x = 12'000 * std::sin(2 * std::numbers::pi * 440 * t) + 6'000 * std::sin(2 * std::numbers::pi * 3'100 * t) +
                         static_cast<double>(static_cast<int>(rng() % 4001) - 2000);
        v[i] = static_cast<std::int16_t>(std::clamp(x, -32768.0, 32767.0));
    }
    // A loud burst that saturates.
    for (std::size_t i = n / 2; i < n / 2 + 300 && i < n; ++i) v[i] = (i % 40 < 20) ? 32767 : -32768;
    return v;
}

TEST(Adpcm, BlocksDecodeToWhatTheEncoderReconstructed) {
    const auto pcm = test_tone(4'000, 1);
    AdpcmState enc;
    // 333 is odd, so full blocks end on a half-used byte; 4000 samples make twelve of them and a
    // last one of 4.
    for (std::size_t off = 0; off < pcm.size(); off += 333) {
        const std::size_t n = std::min<std::size_t>(333, pcm.size() - off);
        std::vector<std::int16_t> expected;
        AdpcmState shadow = enc;
        for (std::size_t i = 0; i < n; ++i) {
            // Encoding a sample moves shadow on, so the state it started from is copied first;
            // decoding the code from that copy gives what a decoder will hear.
            AdpcmState probe = shadow;
            expected.push_back(adpcm_decode_nibble(probe, adpcm_encode_sample(shadow, pcm[off + i])));
        }
        auto block = encode_adpcm_block(enc, std::span(pcm).subspan(off, n));
        EXPECT_EQ(enc.predictor, shadow.predictor);
        auto decoded = decode_adpcm_block(block, n);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, expected);
    }
}

// Writes the low byte first, as RIFF fields need; bytes above the given width are dropped.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Our 480-sample blocks are WAV IMA ADPCM blocks of 481 samples whose first sample is the
// header's predictor; sox must decode the other 480 exactly as we do.
TEST(Adpcm, SoxDecodesOurBlocksBitExactly) {
    constexpr std::size_t kBlocks = 40;
    const auto pcm = test_tone(kBlocks * 480, 2);
    AdpcmState enc;
    std::vector<std::uint8_t> data;
    std::vector<std::int16_t> ours;
    for (std::size_t b = 0; b < kBlocks; ++b) {
        auto block = encode_adpcm_block(enc, std::span(pcm).subspan(b * 480, 480));
        ASSERT_EQ(block.size(), 244u);
        auto decoded = decode_adpcm_block(block, 480);
        ours.insert(ours.end(), decoded->begin(), decoded->end());
        data.insert(data.end(), block.begin(), block.end());
    }
    std::vector<std::uint8_t> wav;
    auto tag = [&](const char* t) { wav.insert(wav.end(), t, t + 4); };
    tag("RIFF");
    // The RIFF size counts all that follows this field: the WAVE tag, then the fmt, fact and data
    // chunks with their 8-byte headers.
    put_le(wav, static_cast<std::uint32_t>(4 + 8 + 20 + 8 + 4 + 8 + data.size()), 4);
    tag("WAVE");
    tag("fmt ");
    put_le(wav, 20, 4);
    put_le(wav, 0x0011, 2);      // IMA ADPCM
    put_le(wav, 1, 2);           // mono
    put_le(wav, 48'000, 4);
    // Bytes per second: 48000 * 244 / 481 is 24349 in whole numbers.
    put_le(wav, 48'000 * 244 / 481, 4);
    put_le(wav, 244, 2);         // block align
    put_le(wav, 4, 2);           // bits per sample
    put_le(wav, 2, 2);           // extra size
    put_le(wav, 481, 2);         // samples per block
    tag("fact");
    put_le(wav, 4, 4);
    put_le(wav, kBlocks * 481, 4);
    tag("data");
    put_le(wav, static_cast<std::uint32_t>(data.size()), 4);
    wav.insert(wav.end(), data.begin(), data.end());

    ScratchDir dir;
    testing::write_bytes(dir / "ours.wav", wav);
    int rc = -1;
    // Error output is folded in so that a failed run can show its reason in the assertion below.
    const std::string cmd = "sox '" + (dir / "ours.wav").string() + "' -t raw -e signed-integer -b 16 -L '" +
                            (dir / "sox.raw").string() + "' 2>&1";
    const std::string out = testing::run_output(cmd, &rc);
    ASSERT_EQ(rc, 0) << out;
    const auto raw = testing::read_bytes(dir / "sox.raw");
    ASSERT_EQ(raw.size(), kBlocks * 481 * 2);
    std::vector<std::int16_t> theirs;
    for (std::size_t i = 0; i < kBlocks * 481; ++i) {
        if (i % 481 == 0) continue;  // the header sample
        theirs.push_back(static_cast<std::int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)));
    }
    EXPECT_EQ(theirs, ours);
}

}  // namespace
}  // namespace cvh::live
