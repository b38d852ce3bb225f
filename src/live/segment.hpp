#pragma once
// The live segment: about two seconds of a cast (H.264 pictures and IMA ADPCM sound blocks
// with their stream times) in one self-contained little-endian container, as the relay
// stores it and the watch fetches it.
//
//   "CVHL" | version 1 | seq u32 | start u32 | duration u32 | width u16 | height u16 |
//   fps u16 | sample rate u32 | audio format u8 (1) | video count u32 |
//   { ts u32, length u32, bytes }* | audio count u32 | { ts u32, samples u32, length u32, bytes }*
//
// No padding, no trailer. A segment with no entries is 36 bytes; readers take at most 4 MiB.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace cvh::live {

inline constexpr std::size_t kMaxSegmentBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kEmptySegmentBytes = 36;
inline constexpr std::size_t kVideoEntryHeaderBytes = 8;
inline constexpr std::size_t kAudioEntryHeaderBytes = 12;
inline constexpr std::uint32_t kMaxSegmentDurationMs = 4000;

struct SegmentVideoEntry {
    std::uint32_t ts = 0;               // stream time of the picture (ms)
    std::vector<std::uint8_t> bytes;    // the picture's H.264 Annex B bytes, all NAL units
    bool operator==(const SegmentVideoEntry&) const = default;
};

struct SegmentAudioEntry {
    std::uint32_t ts = 0;               // stream time of the block's first sample (ms)
    std::uint32_t samples = 0;          // samples the block codes (1..480)
    std::vector<std::uint8_t> bytes;    // one ADPCM block
    bool operator==(const SegmentAudioEntry&) const = default;
};

struct LiveSegment {
    std::uint32_t seq = 0;
    std::uint32_t start = 0;            // stream time of the first picture (ms)
    std::uint32_t duration = 0;         // ms covered, 1..4000 when written
    std::uint32_t sample_rate = 24'000;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t fps = 0;
    std::vector<SegmentVideoEntry> video;
    std::vector<SegmentAudioEntry> audio;
    bool operator==(const LiveSegment&) const = default;
};

// Duration of a segment that starts at `start` and is closed at `end_ms`: end - start
// capped at 4000, and 1 when it is closed at or before its start.
std::uint32_t segment_duration(std::uint32_t start, std::uint32_t end_ms);

// Closes `segment` at stream time `end_ms`: fixes its duration, moves into it the blocks
// at the front of `pending_audio` stamped before start + duration (older ones included),
// leaving the rest queued, and answers the wire bytes.
std::vector<std::uint8_t> finish_live_segment(LiveSegment& segment, std::deque<SegmentAudioEntry>& pending_audio,
                                              std::uint32_t end_ms);

// The wire bytes of a segment as it stands (duration and entries taken as they are).
std::vector<std::uint8_t> serialize_live_segment(const LiveSegment& segment);
// Size of those bytes without building them.
std::size_t serialized_segment_size(const LiveSegment& segment);

// Parses a segment from the relay. Every count and length is checked against the bytes
// that are actually there before it is used; anything malformed, cut short, over 4 MiB or
// with bytes after the last entry answers nothing. Values inside the header and entries
// are not judged here.
std::optional<LiveSegment> parse_live_segment(std::span<const std::uint8_t> bytes);

}  // namespace cvh::live
