#pragma once
// IMA ADPCM for cast sound: 16-bit mono samples coded as 4-bit codes in small blocks that
// each carry the coder state at their start, so any block decodes without its neighbours.
//
// Block layout: predictor (i16 little-endian), step index (u8, 0..88), a reserved 0 byte,
// then ceil(n / 2) bytes of codes, sample 2k in the low four bits of byte 4 + k and sample
// 2k + 1 in the high four bits. n travels beside the block (the segment's audio entry).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cvh::live {

inline constexpr std::size_t kAdpcmMaxBlockSamples = 480;

struct AdpcmState {
    std::int32_t predictor = 0;   // kept within -32768..32767
    std::int32_t step_index = 0;  // kept within 0..88
};

// Decodes one code (0..15) and moves the state on.
std::int16_t adpcm_decode_nibble(AdpcmState& state, std::uint8_t code);
// Picks the code for `sample` and moves the state exactly as decoding that code would.
std::uint8_t adpcm_encode_sample(AdpcmState& state, std::int16_t sample);

// 4 + ceil(n / 2) bytes; the state carries on into the next block.
std::vector<std::uint8_t> encode_adpcm_block(AdpcmState& state, std::span<const std::int16_t> samples);
// n samples, or nothing when the block is shorter than its header plus ceil(n / 2) code
// bytes or its step index is above 88. Bytes beyond what n needs are ignored.
std::optional<std::vector<std::int16_t>> decode_adpcm_block(std::span<const std::uint8_t> block, std::size_t n);

}  // namespace cvh::live
