// The press page decoders on Linux: libjpeg-turbo and libpng, each decoding the whole
// image.

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "content/press_image_decode.hpp"

namespace cvh::content::detail {
namespace {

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

enum class JpegStage { Ok, Header, Refused, Damaged };

// Runs under setjmp: only trivially destructible locals in here.
JpegStage jpeg_check(jpeg_decompress_struct& cinfo, JpegError& err, std::span<const std::uint8_t> bytes,
                     std::uint32_t w, std::uint32_t h, std::optional<std::string>& refusal,
                     std::vector<std::uint8_t>& row) {
    volatile JpegStage stage = JpegStage::Header;
    if (setjmp(err.jump)) return stage;
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    refusal = judge_jpeg_header({cinfo.image_width, cinfo.image_height, cinfo.num_components,
                                 cinfo.jpeg_color_space == JCS_YCbCr},
                                w, h);
    if (refusal) return JpegStage::Refused;
    stage = JpegStage::Damaged;
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    row.resize(std::size_t(cinfo.output_width) * cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_decompress(&cinfo);
    return JpegStage::Ok;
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

enum class PngStage { Ok, Header, Refused, Damaged };

// Runs under setjmp: only trivially destructible locals in here.
PngStage png_check(png_structp png, png_infop info, PngState& st, std::uint32_t w, std::uint32_t h,
                   std::optional<std::string>& refusal, std::vector<std::uint8_t>& row) {
    volatile PngStage stage = PngStage::Header;
    if (setjmp(png_jmpbuf(png))) return stage;
    png_set_read_fn(png, &st, png_read_mem);
    png_set_chunk_malloc_max(png, png_alloc_size_t(w) * h * 4);
    png_read_info(png, info);
    const std::uint32_t fh = png_get_image_height(png, info);
    refusal = judge_png_header({png_get_image_width(png, info), fh, static_cast<PngColour>(png_get_color_type(png, info)),
                                png_get_bit_depth(png, info)},
                               st.bytes, w, h);
    if (refusal) return PngStage::Refused;
    stage = PngStage::Damaged;
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    for (int p = 0; p < passes; ++p)
        for (std::uint32_t y = 0; y < fh; ++y) png_read_row(png, row.data(), nullptr);
    png_read_end(png, nullptr);
    return PngStage::Ok;
}

}  // namespace

std::optional<std::string> check_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h) {
    jpeg_decompress_struct cinfo{};
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_message;
    jpeg_create_decompress(&cinfo);
    std::optional<std::string> refusal;
    std::vector<std::uint8_t> row;
    const JpegStage stage = jpeg_check(cinfo, err, bytes, w, h, refusal, row);
    jpeg_destroy_decompress(&cinfo);
    switch (stage) {
        case JpegStage::Ok: return std::nullopt;
        case JpegStage::Header: return not_a_jpeg(err.text);
        case JpegStage::Refused: return refusal;
        case JpegStage::Damaged: break;
    }
    return damaged(err.text);
}

std::optional<std::string> check_png(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h) {
    PngState st{bytes, 0, {}};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, png_fail, png_warn);
    if (!png) return not_a_png("out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return not_a_png("out of memory");
    }
    std::optional<std::string> refusal;
    std::vector<std::uint8_t> row;
    const PngStage stage = png_check(png, info, st, w, h, refusal, row);
    png_destroy_read_struct(&png, &info, nullptr);
    switch (stage) {
        case PngStage::Ok: return std::nullopt;
        case PngStage::Header: return not_a_png(st.text);
        case PngStage::Refused: return refusal;
        case PngStage::Damaged: break;
    }
    return damaged(st.text);
}

}  // namespace cvh::content::detail
