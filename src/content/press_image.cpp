#include "content/press_image.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

namespace cvh::content {
namespace {

std::string size_mismatch(std::uint32_t fw, std::uint32_t fh, std::uint32_t w, std::uint32_t h) {
    return fmt::format("{}x{}, index says {}x{}", fw, fh, w, h);
}

// --- JPEG ------------------------------------------------------------------------------

struct JpegError {
    jpeg_error_mgr mgr{};
    std::jmp_buf jump{};
    std::string text;
};

void jpeg_fail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    char buf[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, buf);
    e->text = buf;
    std::longjmp(e->jump, 1);
}

// A corrupt-data warning (premature end, bad Huffman code) means the picture would be
// shown with made-up parts: count it as damage. Trace messages pass.
void jpeg_message(j_common_ptr cinfo, int level) {
    if (level < 0) jpeg_fail(cinfo);
}

// Runs under setjmp: only trivially destructible locals in here.
const char* jpeg_check(jpeg_decompress_struct& cinfo, JpegError& err, std::span<const std::uint8_t> bytes,
                       std::uint32_t w, std::uint32_t h, std::uint32_t& fw, std::uint32_t& fh,
                       std::vector<std::uint8_t>& row) {
    enum Stage { Header, Decode };
    volatile Stage stage = Header;
    if (setjmp(err.jump)) return stage == Header ? "header" : "decode";
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    fw = cinfo.image_width;
    fh = cinfo.image_height;
    if (fw > w || fh > h) {
        err.text = fmt::format("image of {}x{} exceeds the limit of {}x{}", fw, fh, w, h);
        return "header";
    }
    if (fw != w || fh != h) return "size";
    if (cinfo.num_components != 3 || cinfo.jpeg_color_space != JCS_YCbCr) return "colour";
    stage = Decode;
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    row.resize(std::size_t(cinfo.output_width) * cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_decompress(&cinfo);
    return nullptr;
}

std::optional<std::string> check_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h) {
    jpeg_decompress_struct cinfo{};
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_message;
    jpeg_create_decompress(&cinfo);
    std::uint32_t fw = 0, fh = 0;
    std::vector<std::uint8_t> row;
    const char* stage = jpeg_check(cinfo, err, bytes, w, h, fw, fh, row);
    jpeg_destroy_decompress(&cinfo);
    if (!stage) return std::nullopt;
    const std::string_view s = stage;
    if (s == "header") return fmt::format("not a JPEG: {}", err.text);
    if (s == "size") return size_mismatch(fw, fh, w, h);
    if (s == "colour") return std::string("not the plain colour JPEG the bot writes");
    return fmt::format("damaged: {}", err.text);
}

// --- PNG -------------------------------------------------------------------------------

struct PngState {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
    std::string text;
};

void png_fail(png_structp png, png_const_charp message) {
    auto* st = static_cast<PngState*>(png_get_error_ptr(png));
    st->text = message ? message : "unknown error";
    png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
    auto* st = static_cast<PngState*>(png_get_io_ptr(png));
    if (n > st->bytes.size() - st->pos) png_error(png, "unexpected end of file");
    std::memcpy(out, st->bytes.data() + st->pos, n);
    st->pos += n;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// An animated PNG whose default image is its first frame: acTL and fcTL both before the
// first IDAT. libpng does not know these chunks, so they are looked for by walking the
// chunk list.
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

enum class PngStage { Ok, Header, Size, Plain, Damaged };

// Runs under setjmp: only trivially destructible locals in here.
PngStage png_check(png_structp png, png_infop info, PngState& st, std::uint32_t w, std::uint32_t h,
                   std::uint32_t& fw, std::uint32_t& fh, std::vector<std::uint8_t>& row) {
    volatile PngStage stage = PngStage::Header;
    if (setjmp(png_jmpbuf(png))) return stage;
    png_set_read_fn(png, &st, png_read_mem);
    png_set_chunk_malloc_max(png, png_alloc_size_t(w) * h * 4);
    png_read_info(png, info);
    fw = png_get_image_width(png, info);
    fh = png_get_image_height(png, info);
    if (fw != w || fh != h) return PngStage::Size;
    const int colour = png_get_color_type(png, info);
    const bool colour_ok = colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_PALETTE ||
                           (colour == PNG_COLOR_TYPE_RGB_ALPHA && w == 32 && h == 32);
    if (!colour_ok || png_get_bit_depth(png, info) != 8 || animated_default_image(st.bytes)) return PngStage::Plain;
    stage = PngStage::Damaged;
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    for (int p = 0; p < passes; ++p)
        for (std::uint32_t y = 0; y < fh; ++y) png_read_row(png, row.data(), nullptr);
    png_read_end(png, nullptr);
    return PngStage::Ok;
}

std::optional<std::string> check_png(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h) {
    PngState st{bytes, 0, {}};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, png_fail, png_warn);
    if (!png) return std::string("not a PNG: out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::string("not a PNG: out of memory");
    }
    std::uint32_t fw = 0, fh = 0;
    std::vector<std::uint8_t> row;
    const PngStage stage = png_check(png, info, st, w, h, fw, fh, row);
    png_destroy_read_struct(&png, &info, nullptr);
    switch (stage) {
        case PngStage::Ok: return std::nullopt;
        case PngStage::Header: return fmt::format("not a PNG: {}", st.text);
        case PngStage::Size: return size_mismatch(fw, fh, w, h);
        case PngStage::Plain: return std::string("not the plain RGB or palette page the bot writes");
        case PngStage::Damaged: break;
    }
    return fmt::format("damaged: {}", st.text);
}

}  // namespace

std::optional<std::string> check_page_image(std::span<const std::uint8_t> bytes, PageExt ext, std::uint32_t w,
                                            std::uint32_t h) {
    return ext == PageExt::Jpg ? check_jpeg(bytes, w, h) : check_png(bytes, w, h);
}

}  // namespace cvh::content
