/*
 * Turns a LiveSegment into its wire bytes and back. The writer appends field after field to a
 * buffer reserved at its exact size; the parser walks the same fields in the same order through a
 * Cursor, whose reads fail at the end of the input. No field carries a name or tag, so both sides
 * and the size constants have to change together. Closing a segment builds on the writer: it fixes
 * the duration, takes the due sound blocks out of the caller's queue and serializes the result.
 * Nothing is kept between calls.
 */
#include "live/segment.hpp"

#include <algorithm>

namespace cvh::live {
namespace {

// Low byte first: 1920 (0x0780) goes out as 80 07.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A bounds-checked little-endian reader: every read answers false instead of passing the
// end of the buffer.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
    std::size_t pos() const { return pos_; }
    // Cannot wrap, because each read checks the room before it moves pos_.
    std::size_t left() const { return b_.size() - pos_; }
    bool u8(std::uint8_t& v) {
        if (left() < 1) return false;
        v = b_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (left() < 2) return false;
        v = static_cast<std::uint16_t>(b_[pos_] | (b_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (left() < 4) return false;
        // Each byte is widened before its shift: as a plain int, a byte of 0x80 or more moved up
        // by 24 would run into the sign bit.
        v = static_cast<std::uint32_t>(b_[pos_]) | (static_cast<std::uint32_t>(b_[pos_ + 1]) << 8) |
            (static_cast<std::uint32_t>(b_[pos_ + 2]) << 16) | (static_cast<std::uint32_t>(b_[pos_ + 3]) << 24);
        pos_ += 4;
        return true;
    }
    // Compares n with the bytes left instead of adding it to pos_ first, and sizes `out` only
    // after that, so a huge length in the input allocates nothing. On failure both `out` and the
    // position stay as they were.
    bool bytes(std::uint32_t n, std::vector<std::uint8_t>& out) {
        if (left() < n) return false;
        out.assign(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
    }

private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

}  // namespace

std::uint32_t segment_duration(std::uint32_t start, std::uint32_t end_ms) {
    // Keeps the unsigned subtraction from wrapping: start 5000 and end 4990 would give about 4.29
    // billion, which the cap would turn into 4000 instead of 1.
    if (end_ms <= start) return 1;
    return std::min(end_ms - start, kMaxSegmentDurationMs);
}

std::size_t serialized_segment_size(const LiveSegment& s) {
    // The 36 bytes already include both entry counts: 4 magic, 1 version, 12 for seq, start and
    // duration, 6 for width, height and fps, 4 rate, 1 format, 4 + 4 counts.
    std::size_t n = kEmptySegmentBytes;
    for (const auto& v : s.video) n += kVideoEntryHeaderBytes + v.bytes.size();
    for (const auto& a : s.audio) n += kAudioEntryHeaderBytes + a.bytes.size();
    return n;
}

std::vector<std::uint8_t> serialize_live_segment(const LiveSegment& s) {
    std::vector<std::uint8_t> out;
    out.reserve(serialized_segment_size(s));
    // The fifth byte is the version, which the parser reads on its own after the magic.
    for (std::uint8_t b : {'C', 'V', 'H', 'L', '\x01'}) out.push_back(b);
    put_u32(out, s.seq);
    put_u32(out, s.start);
    put_u32(out, s.duration);
    put_u16(out, s.width);
    put_u16(out, s.height);
    put_u16(out, s.fps);
    put_u32(out, s.sample_rate);
    out.push_back(1);
    put_u32(out, static_cast<std::uint32_t>(s.video.size()));
    for (const auto& v : s.video) {
        put_u32(out, v.ts);
        put_u32(out, static_cast<std::uint32_t>(v.bytes.size()));
        out.insert(out.end(), v.bytes.begin(), v.bytes.end());
    }
    put_u32(out, static_cast<std::uint32_t>(s.audio.size()));
    for (const auto& a : s.audio) {
        put_u32(out, a.ts);
        put_u32(out, a.samples);
        put_u32(out, static_cast<std::uint32_t>(a.bytes.size()));
        out.insert(out.end(), a.bytes.begin(), a.bytes.end());
    }
    return out;
}

std::vector<std::uint8_t> finish_live_segment(LiveSegment& segment, std::deque<SegmentAudioEntry>& pending_audio,
                                              std::uint32_t end_ms) {
    segment.duration = segment_duration(segment.start, end_ms);
    const std::uint32_t end = segment.start + segment.duration;  // 32-bit sum, as the stamps are
    // Stops at the first block not before the end, so the queue must be in time order. With start
    // 10000 and end_ms 12000, a block at 11990 moves into this segment and one at 12000 stays for
    // the next.
    while (!pending_audio.empty() && pending_audio.front().ts < end) {
        segment.audio.push_back(std::move(pending_audio.front()));
        pending_audio.pop_front();
    }
    return serialize_live_segment(segment);
}

std::optional<LiveSegment> parse_live_segment(std::span<const std::uint8_t> bytes) {
    // The comparison below reads four bytes whatever the size, so shorter input has to leave here.
    if (bytes.size() < 4 || bytes.size() > kMaxSegmentBytes) return std::nullopt;
    if (!std::equal(bytes.begin(), bytes.begin() + 4, "CVHL")) return std::nullopt;
    Cursor c(bytes.subspan(4));
    std::uint8_t version = 0;
    std::uint8_t format = 0;
    LiveSegment s;
    if (!c.u8(version) || version != 1) return std::nullopt;
    if (!c.u32(s.seq) || !c.u32(s.start) || !c.u32(s.duration) || !c.u16(s.width) || !c.u16(s.height) ||
        !c.u16(s.fps) || !c.u32(s.sample_rate))
        return std::nullopt;
    if (!c.u8(format) || format != 1) return std::nullopt;
    std::uint32_t video_count = 0;
    if (!c.u32(video_count)) return std::nullopt;
    // A count that could not possibly fit is refused before anything is reserved for it.
    if (video_count > bytes.size() / kVideoEntryHeaderBytes) return std::nullopt;
    // The count check is coarse: 4 MiB of input lets up to 524288 entries through. The reservation
    // is therefore capped, and a longer list grows only as its entries are really read.
    s.video.reserve(std::min<std::uint32_t>(video_count, 1024));
    for (std::uint32_t i = 0; i < video_count; ++i) {
        // The reference holds for this pass only; the next emplace_back may move the entries.
        SegmentVideoEntry& v = s.video.emplace_back();
        std::uint32_t len = 0;
        if (!c.u32(v.ts) || !c.u32(len) || !c.bytes(len, v.bytes)) return std::nullopt;
    }
    std::uint32_t audio_count = 0;
    if (!c.u32(audio_count)) return std::nullopt;
    if (audio_count > bytes.size() / kAudioEntryHeaderBytes) return std::nullopt;
    s.audio.reserve(std::min<std::uint32_t>(audio_count, 1024));
    for (std::uint32_t i = 0; i < audio_count; ++i) {
        SegmentAudioEntry& a = s.audio.emplace_back();
        std::uint32_t len = 0;
        if (!c.u32(a.ts) || !c.u32(a.samples) || !c.u32(len) || !c.bytes(len, a.bytes)) return std::nullopt;
    }
    // With leftovers refused, an accepted input is exactly one segment, and serializing it again
    // gives the same bytes.
    if (c.left() != 0) return std::nullopt;
    return s;
}

}  // namespace cvh::live
