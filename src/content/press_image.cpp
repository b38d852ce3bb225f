#include "content/press_image.hpp"

#include <fmt/format.h>

#include "content/press_image_decode.hpp"

namespace cvh::content {
namespace detail {
namespace {

std::string size_mismatch(std::uint32_t fw, std::uint32_t fh, std::uint32_t w, std::uint32_t h) {
    return fmt::format("{}x{}, index says {}x{}", fw, fh, w, h);
}

// An animated PNG whose default image is its first frame: acTL and fcTL both before the
// first IDAT. The decoders do not report these chunks, so they are looked for by walking
// the chunk list.
bool animated_default_image(std::span<const std::uint8_t> bytes) {
    bool actl = false, fctl = false;
    std::size_t pos = 8;
    while (pos + 8 <= bytes.size()) {
        const std::uint32_t len = be32(bytes.data() + pos);
        const std::string_view type(reinterpret_cast<const char*>(bytes.data() + pos + 4), 4);
        if (type == "IDAT") break;
        if (type == "acTL") actl = true;
        if (type == "fcTL") fctl = true;
        if (len > bytes.size() - pos - 8) break;
        pos += std::size_t(len) + 12;
    }
    return actl && fctl;
}

}  // namespace

std::optional<std::string> judge_jpeg_header(const JpegHeader& hd, std::uint32_t w, std::uint32_t h) {
    // The index's size is the decoder's limit: a larger image fails as its header does.
    if (hd.width > w || hd.height > h)
        return not_a_jpeg(fmt::format("image of {}x{} exceeds the limit of {}x{}", hd.width, hd.height, w, h));
    if (hd.width != w || hd.height != h) return size_mismatch(hd.width, hd.height, w, h);
    if (hd.components != 3 || !hd.ycbcr) return std::string("not the plain colour JPEG the bot writes");
    return std::nullopt;
}

std::optional<std::string> judge_png_header(const PngHeader& hd, std::span<const std::uint8_t> bytes, std::uint32_t w,
                                            std::uint32_t h) {
    if (hd.width != w || hd.height != h) return size_mismatch(hd.width, hd.height, w, h);
    const bool colour_ok = hd.colour == PngColour::Rgb || hd.colour == PngColour::Palette ||
                           (hd.colour == PngColour::RgbAlpha && w == 32 && h == 32);
    if (!colour_ok || hd.bit_depth != 8 || animated_default_image(bytes))
        return std::string("not the plain RGB or palette page the bot writes");
    return std::nullopt;
}

std::string not_a_jpeg(std::string_view text) { return fmt::format("not a JPEG: {}", text); }
std::string not_a_png(std::string_view text) { return fmt::format("not a PNG: {}", text); }
std::string damaged(std::string_view text) { return fmt::format("damaged: {}", text); }

}  // namespace detail

std::optional<std::string> check_page_image(std::span<const std::uint8_t> bytes, PageExt ext, std::uint32_t w,
                                            std::uint32_t h) {
    return ext == PageExt::Jpg ? detail::check_jpeg(bytes, w, h) : detail::check_png(bytes, w, h);
}

}  // namespace cvh::content
