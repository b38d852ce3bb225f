// The press page decoders on Windows. The headers are read here, before the image goes
// near a decoder, so the size limit holds whatever the decoder would allocate and the
// colour form is judged by the same rules as libjpeg's; the Windows Imaging Component
// then decodes the whole image, and the PNG's chunks are walked to its end.

#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <array>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "content/press_image_decode.hpp"
#include "platform/windows/com.hpp"
#include "platform/windows/wide.hpp"

namespace cvh::content::detail {
namespace {

using platform::windows::ComPtr;
using platform::windows::ComScope;

// The imaging component's own failures have no system text.
std::string wic_text(HRESULT hr) {
    const char* name = nullptr;
    switch (hr) {
        case WINCODEC_ERR_UNKNOWNIMAGEFORMAT: name = "unknown image format"; break;
        case WINCODEC_ERR_BADIMAGE: name = "bad image"; break;
        case WINCODEC_ERR_BADHEADER: name = "bad header"; break;
        case WINCODEC_ERR_FRAMEMISSING: name = "frame missing"; break;
        case WINCODEC_ERR_BADSTREAMDATA: name = "bad stream data"; break;
        case WINCODEC_ERR_STREAMREAD: name = "stream read error"; break;
        case WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT: name = "unsupported pixel format"; break;
        case WINCODEC_ERR_COMPONENTNOTFOUND: name = "no decoder for the format"; break;
        default: break;
    }
    if (name) return fmt::format("{} (HRESULT 0x{:08X})", name, static_cast<std::uint32_t>(hr));
    return platform::windows::hresult_text(hr);
}

// Decodes the whole image with the container's decoder; nothing when it decodes, else
// the imaging component's text.
std::optional<std::string> wic_decode(std::span<const std::uint8_t> bytes, const GUID& container, std::uint32_t w,
                                      std::uint32_t h) {
    ComScope com;
    if (!com.ok()) return wic_text(com.result());
    ComPtr<IWICImagingFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  factory.put_void());
    if (FAILED(hr)) return wic_text(hr);
    ComPtr<IWICStream> stream;
    if (FAILED(hr = factory->CreateStream(stream.put()))) return wic_text(hr);
    // The stream only reads from the buffer.
    if (FAILED(hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()))))
        return wic_text(hr);
    ComPtr<IWICBitmapDecoder> decoder;
    if (FAILED(hr = factory->CreateDecoder(container, nullptr, decoder.put()))) return wic_text(hr);
    if (FAILED(hr = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand))) return wic_text(hr);
    ComPtr<IWICBitmapFrameDecode> frame;
    if (FAILED(hr = decoder->GetFrame(0, frame.put()))) return wic_text(hr);
    UINT fw = 0, fh = 0;
    if (FAILED(hr = frame->GetSize(&fw, &fh))) return wic_text(hr);
    if (fw != w || fh != h) return fmt::format("the decoder read {}x{}", fw, fh);
    // Eight bytes a pixel holds every format these files decode to.
    const UINT stride = w * 8;
    std::vector<BYTE> pixels(std::size_t{stride} * h);
    if (FAILED(hr = frame->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()), pixels.data())))
        return wic_text(hr);
    return std::nullopt;
}

// --- JPEG ------------------------------------------------------------------------------

bool is_frame_marker(std::uint8_t m) {
    return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
}

// Reads the markers up to the first scan: the frame's size and components, and the
// colour space libjpeg would read from them (a JFIF marker means YCbCr, else an Adobe
// marker's transform, else the component identifiers, 'R' 'G' 'B' meaning RGB).
std::variant<JpegHeader, std::string> read_jpeg_header(std::span<const std::uint8_t> b) {
    if (b.size() < 2 || b[0] != 0xff || b[1] != 0xd8)
        return fmt::format("not a JPEG file: starts with 0x{:02x} 0x{:02x}", b.size() > 0 ? b[0] : 0,
                           b.size() > 1 ? b[1] : 0);
    bool jfif = false, adobe = false, frame = false;
    std::uint8_t transform = 0;
    std::array<std::uint8_t, 3> ids{};
    JpegHeader hd;
    std::size_t pos = 2;
    for (;;) {
        while (pos < b.size() && b[pos] != 0xff) ++pos;  // bytes between markers are skipped, as libjpeg does
        while (pos < b.size() && b[pos] == 0xff) ++pos;  // fill bytes
        if (pos + 2 >= b.size()) return std::string("the headers end before the first scan");
        const std::uint8_t marker = b[pos++];
        if (marker == 0xd8 || marker == 0xd9) return std::string("no scan in the file");
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // markers without a length
        const std::size_t len = be16(b.data() + pos);
        if (len < 2 || len > b.size() - pos) return std::string("a marker runs past the end of the file");
        const std::span<const std::uint8_t> data = b.subspan(pos + 2, len - 2);
        pos += len;
        if (marker == 0xe0 && data.size() >= 5 && std::equal(data.begin(), data.begin() + 5, "JFIF")) jfif = true;
        if (marker == 0xee && data.size() >= 12 && std::equal(data.begin(), data.begin() + 5, "Adobe")) {
            adobe = true;
            transform = data[11];
        }
        if (is_frame_marker(marker)) {
            if (frame) return std::string("two frame headers");
            if (data.size() < 6) return std::string("frame header too short");
            hd.height = be16(data.data() + 1);
            hd.width = be16(data.data() + 3);
            hd.components = data[5];
            if (data.size() < 6 + std::size_t(hd.components) * 3) return std::string("frame header too short");
            if (hd.width == 0 || hd.height == 0 || hd.components == 0) return std::string("empty image");
            for (int i = 0; i < 3 && i < hd.components; ++i) ids[static_cast<std::size_t>(i)] = data[6 + 3 * i];
            frame = true;
        }
        if (marker == 0xda) {
            if (!frame) return std::string("a scan before the frame header");
            break;
        }
    }
    if (hd.components == 3) {
        if (jfif) hd.ycbcr = true;
        else if (adobe) hd.ycbcr = transform != 0;
        else hd.ycbcr = !(ids[0] == 'R' && ids[1] == 'G' && ids[2] == 'B');
    }
    return hd;
}

// --- PNG -------------------------------------------------------------------------------

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xffffffffu;
    for (std::uint8_t v : bytes) c = table[(c ^ v) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

bool is_critical(std::string_view type) { return (type[0] & 0x20) == 0; }

struct PngWalk {
    std::optional<PngHeader> header;  // from IHDR
    bool image_data = false;          // an IDAT was reached
    bool end = false;                 // IEND was reached
    std::string fault;                // why the walk stopped before IEND, if it did
};

// Walks the chunks, checking each critical chunk's CRC (an ancillary chunk with a bad
// CRC is skipped, as libpng does by default), up to IEND. Chunks before the image data
// may not exceed `limit` bytes.
PngWalk walk_png(std::span<const std::uint8_t> b, std::uint64_t limit) {
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    PngWalk walk;
    if (b.size() < 8 || !std::equal(b.begin(), b.begin() + 8, signature)) {
        walk.fault = "not a PNG file";
        return walk;
    }
    std::size_t pos = 8;
    while (!walk.end) {
        if (b.size() - pos < 8) {
            walk.fault = "unexpected end of file";
            return walk;
        }
        const std::uint32_t len = be32(b.data() + pos);
        const std::string_view type(reinterpret_cast<const char*>(b.data() + pos + 4), 4);
        if (!walk.header && type != "IHDR") {
            walk.fault = "IHDR is not the first chunk";
            return walk;
        }
        if (type == "IDAT") walk.image_data = true;
        if (len > 0x7fffffffu || b.size() - pos - 8 < std::size_t(len) + 4) {
            walk.fault = "unexpected end of file";
            return walk;
        }
        if (!walk.image_data && len > limit) {
            walk.fault = fmt::format("chunk of {} bytes exceeds the limit of {}", len, limit);
            return walk;
        }
        const auto body = b.subspan(pos + 8, len);
        if (is_critical(type) && crc32(b.subspan(pos + 4, std::size_t(len) + 4)) != be32(b.data() + pos + 8 + len)) {
            walk.fault = fmt::format("{}: CRC error", type);
            return walk;
        }
        if (!walk.header) {
            if (len != 13) {
                walk.fault = "IHDR: bad length";
                return walk;
            }
            walk.header = PngHeader{be32(body.data()), be32(body.data() + 4), static_cast<PngColour>(body[9]), body[8]};
        }
        if (type == "IEND") walk.end = true;
        pos += std::size_t(len) + 12;
    }
    return walk;
}

}  // namespace

std::optional<std::string> check_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h) {
    auto header = read_jpeg_header(bytes);
    if (auto* text = std::get_if<std::string>(&header)) return not_a_jpeg(*text);
    if (auto refusal = judge_jpeg_header(std::get<JpegHeader>(header), w, h)) return refusal;
    if (auto fault = wic_decode(bytes, GUID_ContainerFormatJpeg, w, h)) return damaged(*fault);
    return std::nullopt;
}

std::optional<std::string> check_png(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h) {
    const PngWalk walk = walk_png(bytes, std::uint64_t{w} * h * 4);
    if (!walk.header || !walk.image_data) return not_a_png(walk.fault.empty() ? "no image data" : walk.fault);
    if (auto refusal = judge_png_header(*walk.header, bytes, w, h)) return refusal;
    if (!walk.end) return damaged(walk.fault);
    if (auto fault = wic_decode(bytes, GUID_ContainerFormatPng, w, h)) return damaged(*fault);
    return std::nullopt;
}

}  // namespace cvh::content::detail
