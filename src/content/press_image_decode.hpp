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

}  // namespace cvh::content::detail
