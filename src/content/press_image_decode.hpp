#pragma once
// Between the press page checks and the system's image decoders (libjpeg and libpng on
// Linux, the Windows Imaging Component on Windows): a decoder reports what an image's
// headers say, the rules here judge it, and the texts are the same on every system.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cvh::content::detail {

struct JpegHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
    bool ycbcr = false;  // the colour space the decoder reads, RGB-tagged components not counted
};

// PNG colour types, as the file writes them.
enum class PngColour : std::uint8_t { Grey = 0, Rgb = 2, Palette = 3, GreyAlpha = 4, RgbAlpha = 6 };

struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PngColour colour = PngColour::Rgb;
    int bit_depth = 0;
};

// The refusal of an image by its headers, or nothing when it may be decoded; `w` and
// `h` are the index's size.
std::optional<std::string> judge_jpeg_header(const JpegHeader& header, std::uint32_t w, std::uint32_t h);
std::optional<std::string> judge_png_header(const PngHeader& header, std::span<const std::uint8_t> bytes,
                                            std::uint32_t w, std::uint32_t h);

// The failures of the decoders, holding the decoder's own text.
std::string not_a_jpeg(std::string_view decoder_text);
std::string not_a_png(std::string_view decoder_text);
std::string damaged(std::string_view decoder_text);

// The system's decoders: nothing when the image passes, else the reason.
std::optional<std::string> check_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h);
std::optional<std::string> check_png(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h);

// Big-endian numbers, as JPEG and PNG write them.
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace cvh::content::detail
