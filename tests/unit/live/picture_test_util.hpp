#pragma once
// Synthetic game pictures for the H.264 tests and benchmarks: a moving gradient with
// shapes and a little noise, so the encoder has real work and motion.

#include <cstdint>
#include <vector>

namespace cvh::live::testing {

inline std::vector<std::uint8_t> synthetic_picture(std::uint32_t w, std::uint32_t h, std::uint32_t frame) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    std::uint32_t noise = 2463534242u + frame * 7919u;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            const std::uint32_t mx = x + frame * 4, my = y + frame * 2;
            const bool box = ((mx / 64) + (my / 64)) % 2 == 0;
            std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
            p[0] = static_cast<std::uint8_t>((mx * 255 / (w + 1)) ^ (box ? 0x40 : 0));
            p[1] = static_cast<std::uint8_t>((my * 255 / (h + 1)) + (noise & 1));
            p[2] = static_cast<std::uint8_t>(box ? 200 : 40 + ((x + y + frame) & 15));
            p[3] = static_cast<std::uint8_t>(noise >> 24);
        }
    }
    return rgba;
}

}  // namespace cvh::live::testing
