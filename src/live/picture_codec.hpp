#pragma once
// Between the picture encoder and decoder and the system's H.264 codec (OpenH264 on
// Linux, Media Foundation on Windows). What the codec is asked to do, and the checks
// around it, are the same on every system; only these calls differ.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "live/picture_decoder.hpp"
#include "live/picture_encoder.hpp"

namespace cvh::live::detail {

// Makes an encoder that is not set up yet.
Result<EncoderCodec*> make_encoder_codec();
// Sets the encoder up for a picture size, the first time (`first`) or again for a new
// size, after which the next picture is an IDR picture.
Status configure_encoder(EncoderCodec& codec, std::uint32_t width, std::uint32_t height, std::uint16_t fps,
                         std::uint32_t bitrate, bool first);
// Encodes one tightly packed I420 picture of the configured size: the Annex B bytes of
// every NAL unit it gave, in order; empty when the picture was skipped.
Result<std::vector<std::uint8_t>> encode_with(EncoderCodec& codec, std::span<const std::uint8_t> i420,
                                              std::uint32_t width, std::uint32_t height, std::uint32_t ts_ms);
void request_idr(EncoderCodec& codec);

// A decoded picture in the decoder's own memory, valid until its next call.
struct I420View {
    const std::uint8_t* y = nullptr;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    int y_stride = 0;
    int uv_stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Nothing when the system cannot make or set up a decoder.
DecoderCodec* make_decoder_codec();
Result<std::optional<I420View>> decode_with(DecoderCodec& codec, std::span<const std::uint8_t> access_unit);
Result<std::optional<I420View>> drain_from(DecoderCodec& codec);

}  // namespace cvh::live::detail
