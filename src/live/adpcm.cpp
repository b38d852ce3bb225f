/*
 * Codes 16-bit sound as four-bit steps from a running prediction, and back. Each code moves the
 * predictor by a fraction of the current step and then picks the next step, so encoder and decoder
 * must pass through the same states in the same order. The encoder ensures this by running the
 * decoder on each code it picks. A block begins with a copy of the state, from which
 * decode_adpcm_block starts afresh.
 */
#include "live/adpcm.hpp"

#include <algorithm>
#include <array>

namespace cvh::live {
namespace {

constexpr std::array<std::int32_t, 89> kStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Indexed by the code without its sign bit: small moves shrink the step slowly, large ones widen
// it fast.
constexpr std::array<std::int32_t, 8> kIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8};

}  // namespace

std::int16_t adpcm_decode_nibble(AdpcmState& state, std::uint8_t code) {
    code &= 0x0f;
    const std::int32_t step = kStepTable[static_cast<std::size_t>(state.step_index)];
    // The added eighth puts the result near the middle of the range a code stands for. From a
    // fresh state the step is 7, so code 7 moves the predictor by 0 + 7 + 3 + 1 = 11 and the index
    // to 8.
    std::int32_t diff = step >> 3;
    if (code & 4) diff += step;
    if (code & 2) diff += step >> 1;
    if (code & 1) diff += step >> 2;
    const std::int32_t next = (code & 8) ? state.predictor - diff : state.predictor + diff;
    state.predictor = std::clamp(next, -32768, 32767);
    state.step_index = std::clamp(state.step_index + kIndexTable[code & 7], 0, 88);
    return static_cast<std::int16_t>(state.predictor);
}

std::uint8_t adpcm_encode_sample(AdpcmState& state, std::int16_t sample) {
    const std::int32_t step = kStepTable[static_cast<std::size_t>(state.step_index)];
    std::int32_t d = static_cast<std::int32_t>(sample) - state.predictor;
    std::uint8_t code = d < 0 ? 8 : 0;
    std::int32_t a = d < 0 ? -d : d;
    if (a >= step) {
        code |= 4;
        a -= step;
    }
    if (a >= (step >> 1)) {
        code |= 2;
        a -= step >> 1;
    }
    if (a >= (step >> 2)) code |= 1;
    // Following the decoded value, not the true sample, stops rounding errors from building up.
    // From a fresh state sample 10 gives code 6, which decodes to exactly 10.
    adpcm_decode_nibble(state, code);
    return code;
}

std::vector<std::uint8_t> encode_adpcm_block(AdpcmState& state, std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + (samples.size() + 1) / 2);
    // The header must be taken before the first sample is coded, since coding changes the state.
    const auto p = static_cast<std::uint16_t>(static_cast<std::int16_t>(state.predictor));
    out.push_back(static_cast<std::uint8_t>(p & 0xff));
    out.push_back(static_cast<std::uint8_t>(p >> 8));
    out.push_back(static_cast<std::uint8_t>(state.step_index));
    out.push_back(0);
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        std::uint8_t byte = adpcm_encode_sample(state, samples[i]);
        // An odd last sample leaves the high four bits zero.
        if (i + 1 < samples.size()) byte |= static_cast<std::uint8_t>(adpcm_encode_sample(state, samples[i + 1]) << 4);
        out.push_back(byte);
    }
    return out;
}

std::optional<std::vector<std::int16_t>> decode_adpcm_block(std::span<const std::uint8_t> block, std::size_t n) {
    if (block.size() < 4) return std::nullopt;
    // n - n / 2 rounds half of n up without the overflow n + 1 could have; the size test above
    // keeps the left side from wrapping.
    if (block.size() - 4 < n - n / 2) return std::nullopt;
    // The index goes straight into the step table, so it is checked before any code is decoded.
    if (block[2] > 88) return std::nullopt;
    AdpcmState state;
    state.predictor = static_cast<std::int16_t>(static_cast<std::uint16_t>(block[0] | (block[1] << 8)));
    state.step_index = block[2];
    std::vector<std::int16_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t byte = block[4 + i / 2];
        out.push_back(adpcm_decode_nibble(state, (i % 2 == 0) ? (byte & 0x0f) : (byte >> 4)));
    }
    return out;
}

}  // namespace cvh::live
