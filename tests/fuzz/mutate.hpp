#pragma once
// Deterministic mutation of seed inputs: the same seed number gives the same inputs on
// every machine (own generator and own bounded draws, no std distributions).

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.hpp"

namespace cvh::fuzz {

class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed ^ 0x9E3779B97F4A7C15ull) { next(); }
    std::uint64_t next() {  // splitmix64
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1; 0 when n is 0.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
    bool one_in(std::size_t n) { return below(n) == 0; }

private:
    std::uint64_t s_;
};

// Inputs are kept at most this long: the readers' own caps are far larger, and short
// inputs reach more branches per second.
inline constexpr std::size_t kMaxInputBytes = 64 * 1024;

// One input: a seed (or two spliced), then one to eight mutations.
Bytes mutate(Rng& rng, const std::vector<Bytes>& seeds, const std::vector<std::string>& dictionary);

}  // namespace cvh::fuzz
