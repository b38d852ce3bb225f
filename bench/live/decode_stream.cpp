// The watch decode as a program of its own, so that it can be timed as a whole process
// beside ffmpeg: decodes a stream of length-prefixed access units (4 bytes big-endian,
// then the unit) to RGBA pictures and says how many came out.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "live/picture_decoder.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_live_decode STREAM\n");
        return 2;
    }
    // Read in one go: a byte-by-byte read would be counted as the decoder's time.
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> file(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()))) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    auto dec = cvh::live::PictureDecoder::create();
    if (!dec) {
        std::fprintf(stderr, "no decoder\n");
        return 1;
    }
    std::size_t pos = 0, pictures = 0;
    while (file.size() - pos >= 4) {
        const std::uint8_t* p = file.data() + pos;
        const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
        if (n > file.size() - pos - 4) break;
        auto pic = dec->decode({p + 4, n});
        if (!pic) {
            std::fprintf(stderr, "decode failed at byte %zu\n", pos);
            return 1;
        }
        if (*pic) ++pictures;
        pos += 4 + n;
    }
    for (;;) {
        auto pic = dec->drain();
        if (!pic || !*pic) break;
        ++pictures;
    }
    std::printf("%zu\n", pictures);
    return 0;
}
