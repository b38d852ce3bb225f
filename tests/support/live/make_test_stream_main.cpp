// Writes the H.264 stream the decoder tests decode on every system (committed as
// tests/data/live/pattern-96x72.h264s): the synthetic pictures 0..11 at 96 x 72, 30 a
// second, encoded by this build's encoder with an IDR first, each access unit stored as
// its length (4 bytes, big-endian) and its Annex B bytes.
//   cvh-make-test-stream OUT

#include <cstdio>
#include <fstream>

#include "live/picture_encoder.hpp"
#include "picture_test_util.hpp"

int main(int argc, char** argv) {
    using namespace cvh::live;
    if (argc != 2) {
        std::fprintf(stderr, "usage: cvh-make-test-stream OUT\n");
        return 2;
    }
    constexpr std::uint32_t w = 96, h = 72, pictures = 12;
    auto enc = create_picture_encoder(w, h, 30);
    if (!enc) return 1;
    std::ofstream out(argv[1], std::ios::binary);
    std::vector<std::uint8_t> i420;
    for (std::uint32_t f = 0; f < pictures; ++f) {
        rgba_to_i420(testing::synthetic_picture(w, h, f), w, h, i420);
        auto au = encode_picture(*enc, i420, w, h, f * 33);
        if (!au || au->empty()) {
            std::fprintf(stderr, "picture %u: %s\n", f, au ? "skipped" : cvh::launch_error_text(au.error()).c_str());
            return 1;
        }
        const std::uint8_t len[4] = {static_cast<std::uint8_t>(au->size() >> 24), static_cast<std::uint8_t>(au->size() >> 16),
                                     static_cast<std::uint8_t>(au->size() >> 8), static_cast<std::uint8_t>(au->size())};
        out.write(reinterpret_cast<const char*>(len), 4);
        out.write(reinterpret_cast<const char*>(au->data()), static_cast<std::streamsize>(au->size()));
    }
    return out ? 0 : 1;
}
