// The watch decode as a program of its own, so that it can be timed as a whole process
// beside ffmpeg: decodes a stream of length-prefixed access units (4 bytes big-endian,
// then the unit) to RGBA pictures and says how many came out. Each picture goes into a
// buffer of its own after a header, as the watch player decodes it into the frame it
// sends.
//   bench_live_decode [--no-convert] STREAM
// --no-convert stops at the decoder's I420 pictures, to show the decoder's own share.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "live/picture_codec.hpp"
#include "live/picture_decoder.hpp"

namespace {

using namespace cvh::live;

// The watch frame's bytes before its picture with a stream id of 32 characters.
constexpr std::size_t kHeader = 5 + 1 + 32 + 4;

// Each access unit of the file in turn; false at the end or at a unit cut short.
struct Units {
    const std::vector<std::uint8_t>& file;
    std::size_t pos = 0;
    bool next(std::span<const std::uint8_t>& au) {
        if (file.size() - pos < 4) return false;
        const std::uint8_t* p = file.data() + pos;
        const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
        if (n > file.size() - pos - 4) return false;
        au = {p + 4, n};
        pos += 4 + n;
        return true;
    }
};

template <class Decode, class Drain>
int decode_all(const std::vector<std::uint8_t>& file, Decode decode, Drain drain) {
    Units units{file};
    std::size_t pictures = 0;
    for (std::span<const std::uint8_t> au; units.next(au);) {
        auto pic = decode(au);
        if (!pic) {
            std::fprintf(stderr, "decode failed at byte %zu\n", units.pos - au.size() - 4);
            return 1;
        }
        if (*pic) ++pictures;
    }
    for (;;) {
        auto pic = drain();
        if (!pic || !*pic) break;
        ++pictures;
    }
    std::printf("%zu\n", pictures);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool convert = !(argc == 3 && std::strcmp(argv[1], "--no-convert") == 0);
    if (argc != (convert ? 2 : 3)) {
        std::fprintf(stderr, "usage: bench_live_decode [--no-convert] STREAM\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    // Read in one go: a byte-by-byte read would be counted as the decoder's time.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> file(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()))) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    if (convert) {
        auto dec = PictureDecoder::create();
        if (!dec) {
            std::fprintf(stderr, "no decoder\n");
            return 1;
        }
        std::size_t last = 0;
        return decode_all(
            file,
            [&](std::span<const std::uint8_t> au) {
                std::vector<std::uint8_t> frame;
                frame.reserve(kHeader + last);
                frame.resize(kHeader);
                auto size = dec->decode_append(au, frame);
                if (size && *size) last = frame.size() - kHeader;
                return size;
            },
            [&] { return dec->drain(); });
    }
    std::unique_ptr<detail::DecoderCodec, detail::DecoderCodecDelete> codec(detail::make_decoder_codec());
    if (!codec) {
        std::fprintf(stderr, "no decoder\n");
        return 1;
    }
    return decode_all(file, [&](std::span<const std::uint8_t> au) { return detail::decode_with(*codec, au); },
                      [&] { return detail::drain_from(*codec); });
}
