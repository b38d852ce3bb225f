/*
 * Turns seeds into new inputs by small random edits made in place on one byte buffer. mutate
 * copies a seed, sometimes joins it with the back of another, applies a few edits picked by weight
 * and cuts the result to the size cap. Every edit accepts an empty buffer, either by doing nothing
 * or by growing it. All draws come from the caller's generator, so adding, dropping or reordering
 * one changes the inputs that follow.
 */
#include "mutate.hpp"

#include <algorithm>
#include <array>

namespace cvh::fuzz {

namespace {

constexpr std::array<std::uint8_t, 8> kInteresting{0x00, 0xff, 0x7f, 0x80, 0x01, 0xfe, 0x20, 0x0a};

void bit_flip(Rng& rng, Bytes& b) {
    if (b.empty()) return;
    b[rng.below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
}

void set_interesting(Rng& rng, Bytes& b) {
    if (b.empty()) return;
    b[rng.below(b.size())] = kInteresting[rng.below(kInteresting.size())];
}

// A 16- or 32-bit field set to a boundary value in either byte order: lengths and counts.
void set_wide(Rng& rng, Bytes& b) {
    // A buffer shorter than the chosen width is left alone, though the draw is already spent.
    const std::size_t width = rng.one_in(2) ? 2 : 4;
    if (b.size() < width) return;
    // The + 1 admits the last position that still fits: 6 bytes and width 4 give 0 to 2.
    const std::size_t at = rng.below(b.size() - width + 1);
    static constexpr std::array<std::uint32_t, 6> values{0, 0xffffffffu, 0x7fffffffu, 0x80000000u, 0x10000u, 0xffffu};
    // Moves the boundary by -1, 0 or +1 with unsigned wrap-around, so 0 can become 0xffffffff. A
    // 2-byte field keeps the low 16 bits: 0x10000 is written as 0.
    const std::uint32_t v = values[rng.below(values.size())] + static_cast<std::uint32_t>(rng.below(3)) - 1;
    const bool big = rng.one_in(2);
    for (std::size_t i = 0; i < width; ++i) {
        // Big-endian puts the high byte first: for width 4 the shifts run 24, 16, 8, 0, so 0x10001
        // becomes 00 01 00 01.
        const std::size_t shift = 8 * (big ? width - 1 - i : i);
        b[at + i] = static_cast<std::uint8_t>(v >> shift);
    }
}

// The new length runs from 0 to the present size, both included.
void truncate(Rng& rng, Bytes& b) { b.resize(rng.below(b.size() + 1)); }

void insert_random(Rng& rng, Bytes& b) {
    const std::size_t at = rng.below(b.size() + 1);
    // Adds 1 to 4 bytes three times in four, otherwise 1 to 64.
    const std::size_t n = 1 + rng.below(rng.one_in(4) ? 64 : 4);
    Bytes add(n);
    for (auto& x : add) x = rng.one_in(2) ? kInteresting[rng.below(kInteresting.size())]
                                          : static_cast<std::uint8_t>(rng.next());
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
}

void erase_chunk(Rng& rng, Bytes& b) {
    if (b.empty()) return;
    const std::size_t at = rng.below(b.size());
    // Bounded by what follows the position: at 7 of 10 bytes, at most 3 go.
    const std::size_t n = 1 + rng.below(std::min<std::size_t>(b.size() - at, 32));
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

void duplicate_chunk(Rng& rng, Bytes& b) {
    if (b.empty()) return;
    const std::size_t at = rng.below(b.size());
    const std::size_t n = 1 + rng.below(std::min<std::size_t>(b.size() - at, 256));
    // A copy is needed because inserting into a vector from its own range is not allowed.
    const Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
    // Usually one copy, and one time in eight 1 to 16, to build long repeats; a round adds at most
    // 16 * 256 = 4096 bytes.
    const std::size_t times = 1 + (rng.one_in(8) ? rng.below(16) : 0);
    const std::size_t to = rng.below(b.size() + 1);
    for (std::size_t i = 0; i < times; ++i) b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), chunk.begin(), chunk.end());
}

void put_token(Rng& rng, Bytes& b, const std::vector<std::string>& dictionary) {
    if (dictionary.empty()) return;
    const std::string& t = dictionary[rng.below(dictionary.size())];
    const std::size_t at = rng.below(b.size() + 1);
    // A token that would run past the end is inserted instead of written over the bytes there.
    if (rng.one_in(2) || at + t.size() > b.size()) {
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
    } else {
        std::copy(t.begin(), t.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

// The front of one seed and the back of another.
Bytes splice(Rng& rng, const Bytes& a, const Bytes& b) {
    // Either part may be empty or whole, and both may come from the same seed.
    Bytes out(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(rng.below(a.size() + 1)));
    const std::size_t from = rng.below(b.size() + 1);
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
    return out;
}

}  // namespace

Bytes mutate(Rng& rng, const std::vector<Bytes>& seeds, const std::vector<std::string>& dictionary) {
    Bytes b = seeds.empty() ? Bytes{} : seeds[rng.below(seeds.size())];
    if (seeds.size() > 1 && rng.one_in(8)) b = splice(rng, b, seeds[rng.below(seeds.size())]);
    const std::size_t rounds = 1 + rng.below(rng.one_in(4) ? 8 : 3);
    for (std::size_t i = 0; i < rounds; ++i) {
        // Bit flips hold cases 0 and 8 and two thirds of 3, so truncation, which throws away the
        // most, comes up about once in 30 rounds.
        switch (rng.below(10)) {
            case 0: bit_flip(rng, b); break;
            case 1: set_interesting(rng, b); break;
            case 2: set_wide(rng, b); break;
            case 3: if (rng.one_in(3)) truncate(rng, b); else bit_flip(rng, b); break;
            case 4: insert_random(rng, b); break;
            case 5: erase_chunk(rng, b); break;
            case 6: duplicate_chunk(rng, b); break;
            case 7: put_token(rng, b, dictionary); break;
            case 8: bit_flip(rng, b); break;
            default: set_interesting(rng, b); break;
        }
    }
    // Applied after the last round, as the edits themselves do not check the cap.
    if (b.size() > kMaxInputBytes) b.resize(kMaxInputBytes);
    return b;
}

}  // namespace cvh::fuzz
