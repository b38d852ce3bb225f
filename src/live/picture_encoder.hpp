#pragma once
// The cast picture path: game pictures arrive as RGBA, are converted to planar I420 with
// a fixed-point BT.601 (studio range) formula and encoded to H.264 by one encoder per
// picture size (OpenH264 on Linux, picture_encoder_linux.cpp; the Media Foundation H.264
// encoder on Windows, picture_encoder_windows.cpp), in Constrained Baseline with a single
// slice, no periodic IDR (the cast asks for one at the start of every segment) and, where
// the encoder has it, frame skipping on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace cvh::live {

namespace detail {
// The system's encoder, and how it goes.
struct EncoderCodec;
struct EncoderCodecDelete {
    void operator()(EncoderCodec* codec) const;
};
}  // namespace detail

// Bits per second for a picture size: 3 Mbit/s at 1280 x 720, scaled by area, within
// 0.5..4 Mbit/s.
std::uint32_t target_bitrate(std::uint32_t width, std::uint32_t height);

// Fills `i420` (resized to width * height * 3 / 2: Y, then U, then V, each plane
// tightly packed) from `rgba` (width * height * 4 bytes, alpha ignored). Width and height
// are even.
void rgba_to_i420(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& i420);

// One encoder for one picture size. Move-only; the encoder is released when the value
// goes.
class PictureEncoder {
public:
    PictureEncoder(PictureEncoder&&) noexcept;
    PictureEncoder& operator=(PictureEncoder&&) noexcept;
    ~PictureEncoder();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint16_t fps() const { return fps_; }
    std::uint32_t bitrate() const { return bitrate_; }

private:
    friend Result<PictureEncoder> create_picture_encoder(std::uint32_t, std::uint32_t, std::uint16_t);
    friend Result<std::vector<std::uint8_t>> encode_picture(PictureEncoder&, std::span<const std::uint8_t>,
                                                            std::uint32_t, std::uint32_t, std::uint32_t);
    friend void force_idr(PictureEncoder&);
    PictureEncoder() = default;

    std::unique_ptr<detail::EncoderCodec, detail::EncoderCodecDelete> codec_;
    std::uint32_t width_ = 0;        // the size it is made for
    std::uint32_t height_ = 0;
    std::uint16_t fps_ = 1;
    std::uint32_t bitrate_ = 0;
    std::uint32_t init_width_ = 0;   // the size it has been initialised with; 0 until then
    std::uint32_t init_height_ = 0;
};

// Makes the encoder and its settings for a size and frame rate (1..60); it is initialised
// with the first picture. Fails when the system cannot make one (OpenH264 gives no text of
// its own; on Windows the text is the system's).
Result<PictureEncoder> create_picture_encoder(std::uint32_t width, std::uint32_t height, std::uint16_t fps);

// Encodes one I420 picture stamped `ts_ms`; answers the Annex B bytes of every NAL unit
// of every layer the encoder emitted, in order, and nothing when rate control skipped the
// picture. Sizes beyond 3840 x 2160 (or 2160 x 3840) and failed encoder calls are errors
// with a text.
Result<std::vector<std::uint8_t>> encode_picture(PictureEncoder& encoder, std::span<const std::uint8_t> i420,
                                                 std::uint32_t width, std::uint32_t height, std::uint32_t ts_ms);

// The next picture is an IDR picture.
void force_idr(PictureEncoder& encoder);

}  // namespace cvh::live
