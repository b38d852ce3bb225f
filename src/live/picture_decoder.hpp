#pragma once
// H.264 decoding for watched streams: one decoder per watch (OpenH264 on Linux,
// picture_decoder_linux.cpp; the Media Foundation H.264 decoder on Windows,
// picture_decoder_windows.cpp), its pictures turned from I420 into RGBA (BT.601, studio
// range) in a buffer reused from picture to picture.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace cvh::live {

namespace detail {
// The system's decoder, and how it goes.
struct DecoderCodec;
struct DecoderCodecDelete {
    void operator()(DecoderCodec* codec) const;
};
}  // namespace detail

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct RgbaPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4, rows top to bottom, no padding
};

// Converts one I420 picture with its own strides to RGBA: R = 1.164 (Y - 16) +
// 1.596 (V - 128), G = 1.164 (Y - 16) - 0.392 (U - 128) - 0.813 (V - 128), B = 1.164 (Y -
// 16) + 2.017 (U - 128), worked out exactly (in integers, so a sum that is a whole number
// stays one), clamped to 0..255 and truncated; alpha 255. Each pixel takes the chroma of
// its 2 x 2 block.
void i420_to_rgba(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int y_stride, int uv_stride,
                  std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& rgba);

namespace detail {
// The same conversion without the steps for newer processors (AVX2) that i420_to_rgba
// takes where it can: for the tests, which check both.
void i420_to_rgba_baseline(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int y_stride,
                           int uv_stride, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& rgba);
}  // namespace detail

class PictureDecoder {
public:
    // Nothing when the system cannot make or set up a decoder.
    static std::optional<PictureDecoder> create();
    PictureDecoder(PictureDecoder&&) noexcept;
    PictureDecoder& operator=(PictureDecoder&&) noexcept;
    ~PictureDecoder();

    // Decodes one access unit. Answers the picture (a view of the decoder's reused
    // buffer, valid until the next call), nothing when no picture came out yet, or an
    // error when the decoder refused the bytes.
    Result<const RgbaPicture*> decode(std::span<const std::uint8_t> access_unit);

    // Decodes one access unit as decode() does, but appends the picture's RGBA to `out`
    // after what it holds: a message's header and its picture in one buffer, with no copy
    // of the picture. Answers the picture's size, nothing when no picture came out yet
    // (`out` as it was), or an error.
    Result<std::optional<PictureSize>> decode_append(std::span<const std::uint8_t> access_unit,
                                                     std::vector<std::uint8_t>& out);

    // At the end of a stream: the next picture the decoder still holds back, nothing once
    // it holds none (call it until then).
    Result<const RgbaPicture*> drain();

private:
    PictureDecoder() = default;
    std::unique_ptr<detail::DecoderCodec, detail::DecoderCodecDelete> codec_;
    RgbaPicture picture_;
};

}  // namespace cvh::live
