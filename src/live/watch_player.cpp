/*
 * Plays segments in step with their stream times and sends the results to the game as link frames.
 * The main loop takes messages from the input into a queue, then plays one segment at a time: its
 * pictures and sound blocks are merged into one list by due time, and each is decoded and sent
 * when its moment comes. An anchor ties a stream time to a clock time and is shared by consecutive
 * segments, so they follow each other without a seam. A reset or a gap drops it, and the next
 * segment sets a new one.
 */
#include "live/watch_player.hpp"

#include <algorithm>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "live/adpcm.hpp"
#include "live/link.hpp"
#include "live/picture_decoder.hpp"

namespace cvh::live {
namespace {

using std::chrono::steady_clock;

struct PlayEntry {
    // Stream time in ms, 64 bits wide so that adding the picture delay to a 32-bit stamp does not
    // wrap.
    std::uint64_t key;
    bool picture;
    std::size_t index;  // into the segment's video or audio entries
};

class Player {
public:
    Player(const Context& ctx, WatchPlayerIo io, const std::string& id, WatchPlayerTimings t)
        : ctx_(ctx), io_(std::move(io)), id_(id), t_(t), decoder_(PictureDecoder::create()) {}

    void run() {
        for (;;) {
            if (ctx_.stop.stop_requested()) return;
            // Playback starts, or restarts after a reset, with two segments in hand; later one is
            // enough. Once the input has ended the minimum no longer applies, so a stream of a
            // single segment still plays.
            const std::size_t required = started_ ? 1 : 2;
            while (!ended_ && queue_.size() < required) {
                status("buffering");
                WatchMsg m;
                const ChannelResult r = io_.input->receive_for(t_.buffering_wait, m);
                if (r == ChannelResult::Item) handle(std::move(m));
                else if (r == ChannelResult::Closed) ended_ = true;
                else if (ctx_.stop.stop_requested()) return;
            }
            // Takes in everything that has already arrived, so a reset waiting behind older
            // segments acts before the next one is played.
            for (;;) {
                WatchMsg m;
                if (io_.input->try_receive(m) != ChannelResult::Item) break;
                handle(std::move(m));
            }
            // Without an end, the queue is empty here when a reset in the loop above has just
            // cleared it; buffering then begins again.
            if (queue_.empty()) {
                if (ended_) {
                    status("ended");
                    return;
                }
                continue;
            }
            LiveSegment seg = std::move(queue_.front());
            queue_.pop_front();
            // Set only when missing. Anchoring each segment anew would add the time spent between
            // segments to the timeline.
            if (!anchor_) anchor_ = Anchor{ctx_.clock->steady_now(), seg.start};
            status("playing");
            if (!play(seg)) return;
            started_ = true;
            // The queue ran dry. A segment that comes within gap_wait continues on the old
            // timeline; after a longer gap the anchor goes, so the next segment plays from its
            // arrival instead of counting as late.
            if (queue_.empty() && !ended_) {
                WatchMsg m;
                const ChannelResult r = io_.input->receive_for(t_.gap_wait, m);
                if (r == ChannelResult::Item) handle(std::move(m));
                else if (r == ChannelResult::Closed) ended_ = true;
                // A reset during that wait clears the anchor itself; so does a gap.
                if (r != ChannelResult::Item) anchor_.reset();
            }
        }
    }

private:
    // Stream time `ms` falls on clock time `at`: with ms 10000 at T, an entry with key 10250 is
    // due at T + 250 ms.
    struct Anchor {
        steady_clock::time_point at;
        std::uint64_t ms;
    };

    void status(const char* word) {
        // The loops call this on every pass; only a change of word reaches the game.
        if (last_status_ == word) return;
        last_status_ = word;
        io_.send(make_frame(kLinkText, fmt::format("watch.{}={}", id_, word)));
    }

    void handle(WatchMsg m) {
        if (auto* s = std::get_if<LiveSegment>(&m)) {
            queue_.push_back(std::move(*s));
        } else if (std::holds_alternative<WatchReset>(m)) {
            // Drops all that belongs to the old position. The decoder is replaced as well, because
            // the pictures after a skip do not continue the ones it has seen.
            queue_.clear();
            anchor_.reset();
            started_ = false;
            decoder_.reset();
            decoder_ = PictureDecoder::create();
        } else {
            ended_ = true;
        }
    }

    steady_clock::time_point due(std::uint64_t key) const {
        // Needs an anchor, which run() sets before play(). An entry at or before the anchor is due
        // at once; subtracting would wrap.
        if (key <= anchor_->ms) return anchor_->at;
        return anchor_->at + std::chrono::milliseconds(key - anchor_->ms);
    }

    // Sleeps until `when` in slices; false when the stop flag was set.
    bool sleep_until(steady_clock::time_point when) {
        for (;;) {
            if (ctx_.stop.stop_requested()) return false;
            const auto now = ctx_.clock->steady_now();
            if (now >= when) return true;
            // The last slice is cut to the time left: 120 ms with slices of 50 sleeps 50, 50 and
            // 20. The clock is read again before each one, so an overlong sleep does not add up.
            const auto left = std::min<steady_clock::duration>(when - now, t_.sleep_slice);
            if (!ctx_.clock->sleep_for(left, ctx_.stop)) return false;
        }
    }

    // Plays one segment; false when the stop flag ended it.
    bool play(const LiveSegment& seg) {
        std::vector<PlayEntry> list;
        list.reserve(seg.video.size() + seg.audio.size());
        for (std::size_t i = 0; i < seg.video.size(); ++i)
            list.push_back({std::uint64_t{seg.video[i].ts} + t_.picture_delay_ms, true, i});
        for (std::size_t i = 0; i < seg.audio.size(); ++i) list.push_back({seg.audio[i].ts, false, i});
        // Stable, so on equal keys pictures stay ahead of sound, in the order they were added.
        // With a picture delay of 80 ms, a picture stamped 1000 sorts level with a sound block
        // stamped 1080.
        std::stable_sort(list.begin(), list.end(), [](const PlayEntry& a, const PlayEntry& b) { return a.key < b.key; });

        for (const PlayEntry& e : list) {
            if (ctx_.stop.stop_requested()) return false;
            const auto now = ctx_.clock->steady_now();
            const auto when = due(e.key);
            // Say the anchor is T, the entry is due at T + 500, it is now T + 900 and the limit is
            // 300. The anchor moves to T + 400, this entry goes out now and later ones keep their
            // spacing. An entry late by less than the limit also goes out at once, but the anchor
            // stays and playback catches up.
            if (now > when + t_.late_limit) {
                // Too far behind: this entry is due now and the timeline follows it.
                const std::uint64_t offset = e.key > anchor_->ms ? e.key - anchor_->ms : 0;
                anchor_->at = now - std::chrono::milliseconds(offset);
            } else if (!sleep_until(when)) {
                return false;
            }
            if (e.picture) release_picture(seg.video[e.index].bytes);
            else release_sound(seg, seg.audio[e.index]);
        }
        return true;
    }

    // The picture is decoded straight into its frame: at 1080p each copy of it would be
    // 8 MB more to move for every picture.
    void release_picture(const std::vector<std::uint8_t>& bytes) {
        // Without a decoder the pictures are dropped while the sound plays on.
        if (!decoder_) return;
        Bytes frame = start_frame(kLinkWatchVideo, 1 + id_.size() + 4 + picture_bytes_);
        put_short_string(frame, id_);
        const std::size_t size_at = frame.size();
        put_u32_be(frame, 0);  // width and height, once known
        auto pic = decoder_->decode_append(bytes, frame);
        // The decoder may fail or take the bytes without giving a picture; the half-built frame is
        // then thrown away.
        if (!pic || !*pic) return;
        const auto [w, h] = **pic;
        // Big-endian, 16 bits each: 1920 x 1080 becomes 07 80 04 38, written over the four zero
        // bytes put in above.
        const std::uint8_t dims[4] = {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
                                      static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
        std::copy(std::begin(dims), std::end(dims), frame.begin() + static_cast<std::ptrdiff_t>(size_at));
        // What follows the four size bytes is the pixel data: 8294400 bytes at 1920 x 1080. The
        // next frame reserves that much, which spares it from growing while the decoder appends.
        picture_bytes_ = frame.size() - size_at - 4;
        finish_frame(frame);
        io_.send(std::move(frame));
    }

    void release_sound(const LiveSegment& seg, const SegmentAudioEntry& a) {
        auto samples = decode_adpcm_block(a.bytes, a.samples);
        // A block that does not decode is left out; the entries after it keep their times.
        if (!samples) return;
        Bytes frame = start_frame(kLinkWatchAudio, 1 + id_.size() + 4 + samples->size() * 2);
        put_short_string(frame, id_);
        put_u32_be(frame, seg.sample_rate);
        // The cast keeps the bit pattern of negative samples: -2 goes out as FF FE.
        for (std::int16_t s : *samples) put_u16_be(frame, static_cast<std::uint16_t>(s));
        finish_frame(frame);
        io_.send(std::move(frame));
    }

    const Context& ctx_;
    WatchPlayerIo io_;
    std::string id_;
    WatchPlayerTimings t_;
    std::optional<PictureDecoder> decoder_;
    std::size_t picture_bytes_ = 0;  // the last picture's RGBA, to make room for the next at once
    std::deque<LiveSegment> queue_;
    bool ended_ = false;
    bool started_ = false;
    std::optional<Anchor> anchor_;
    std::string last_status_;
};

}  // namespace

void play_segments(const Context& ctx, WatchPlayerIo io, const std::string& stream_id, WatchPlayerTimings timings) {
    Player(ctx, std::move(io), stream_id, timings).run();
}

}  // namespace cvh::live
