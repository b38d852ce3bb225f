/*
 * Turns incoming pictures and sound into timed segments, offers them for upload and reports
 * progress as text. Pictures drive the work: on_video opens a segment, encodes into it and closes
 * it when its time, bytes or picture size call for a new one. Sound is coded at once but waits in
 * a queue until finish_segment hands it to the segment being closed. The calls run start, then
 * items and idle waits, then end; they share state without a lock, so they belong on one thread,
 * as in run_cast_encoder.
 */
#include "live/cast_encoder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/session_log.hpp"
#include "platform/thread_name.hpp"

namespace cvh::live {
namespace {

constexpr std::uint16_t kSmallWidth = 960;
constexpr std::uint16_t kSmallHeight = 540;

std::uint16_t clamp_fps(std::uint16_t fps) { return std::clamp<std::uint16_t>(fps, 1, 60); }

// Used both when an entry joins the queue and when it leaves; the running byte total stays right
// only while both sides count alike.
std::size_t audio_entry_size(const SegmentAudioEntry& a) { return kAudioEntryHeaderBytes + a.bytes.size(); }

}  // namespace

std::optional<CastInput> ChannelCastInput::next(std::chrono::milliseconds timeout) {
    CastInput item;
    switch (ch_->receive_for(timeout, item)) {
        case ChannelResult::Item: return item;
        case ChannelResult::Timeout: return std::nullopt;
        case ChannelResult::Closed: break;
    }
    // A closed channel must become a stop, because an empty answer means a timeout and would keep
    // the encoder loop going forever.
    return CastStop{};
}

CastEncoder::CastEncoder(const Context& ctx, CastEncoderIo io, std::string stream_id, std::uint16_t fps,
                         CastLimits limits)
    : ctx_(ctx), io_(std::move(io)), stream_id_(std::move(stream_id)), fps_(clamp_fps(fps)), limits_(limits) {
    // Encoding may be timed on a clock of its own; without one the context's clock serves.
    if (!io_.encode_timer) io_.encode_timer = ctx_.clock;
}

CastEncoder::~CastEncoder() = default;

void CastEncoder::start() { io_.send_text(fmt::format("cast.state=starting\ncast.stream={}", stream_id_)); }

// Estimates the stream's present time: an activity stamped 5000 and seen 300 ms ago gives 5300.
// last_activity_ must be set, which both callers check.
std::uint32_t CastEncoder::stream_now() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.clock->steady_now() - last_activity_->at);
    return last_activity_->ts + static_cast<std::uint32_t>(std::max<std::int64_t>(0, elapsed.count()));
}

void CastEncoder::on_idle() {
    if (!last_activity_ || !open_) return;
    const std::uint32_t now = stream_now();
    // No picture has come to close the segment, so it is closed here, with its nominal length as
    // the end instead of the present time.
    if (now >= open_->start + limits_.silence_close_ms) finish_segment(open_->start + limits_.segment_ms);
}

void CastEncoder::on_audio(const CastAudio& a) {
    // The rate is also a divisor below, so zero must not get past this line.
    if (a.sample_rate < 8'000 || a.sample_rate > 48'000 || a.samples.empty()) return;
    if (a.sample_rate != sound_rate_) {
        sound_rate_ = a.sample_rate;
        // Each block carries its own starting state, so a reset between blocks leaves them all
        // decodable.
        adpcm_ = AdpcmState{};
        if (open_) open_->sample_rate = a.sample_rate;
    }
    const std::span<const std::int16_t> all(a.samples);
    for (std::size_t k = 0, off = 0; off < all.size(); ++k, off += kAdpcmMaxBlockSamples) {
        const auto block = all.subspan(off, std::min(kAdpcmMaxBlockSamples, all.size() - off));
        SegmentAudioEntry e;
        // Block k begins k * 480 samples in: at 44100 Hz blocks 1 and 2 start after 10 and 21 ms.
        // Working from k, not from the previous block, keeps the rounding from adding up.
        e.ts = a.ts + static_cast<std::uint32_t>(std::uint64_t{k} * 480'000 / a.sample_rate);
        e.samples = static_cast<std::uint32_t>(block.size());
        e.bytes = encode_adpcm_block(adpcm_, block);
        pending_audio_bytes_ += audio_entry_size(e);
        pending_audio_.push_back(std::move(e));
    }
    // Drops the oldest sound first, which bounds the queue while no segment closes to empty it.
    while (pending_audio_bytes_ > limits_.pending_audio_max_bytes && !pending_audio_.empty()) {
        pending_audio_bytes_ -= audio_entry_size(pending_audio_.front());
        pending_audio_.pop_front();
    }
    // Sound sets the stream's time only when nothing has yet; from then on only pictures move it.
    if (!last_activity_) last_activity_ = Activity{a.ts, ctx_.clock->steady_now()};
}

void CastEncoder::on_video(CastVideo v) {
    // I420 stores colour at half the width and height, hence the even sizes.
    if (v.width < 16 || v.height < 16 || v.width % 2 != 0 || v.height % 2 != 0) return;
    if (v.rgba.size() != std::size_t{v.width} * v.height * 4) return;
    last_activity_ = Activity{v.ts, ctx_.clock->steady_now()};

    if (!encoder_ || encoder_->width() != v.width || encoder_->height() != v.height) {
        // A segment has one picture size, so the open one ends before the encoder changes. If no
        // encoder can be made the old one stays, and the next picture of the new size tries again.
        finish_segment(v.ts);
        auto made = create_picture_encoder(v.width, v.height, fps_);
        if (!made) {
            io_.send_text("cast.error=encoder");
            return;
        }
        encoder_ = std::move(*made);
    }

    if (!open_ || v.ts >= open_->start + limits_.segment_ms || open_bytes_ >= limits_.segment_soft_max_bytes) {
        // The old segment ends at the very timestamp where the new one starts, so no gap lies
        // between them.
        finish_segment(v.ts);
        LiveSegment s;
        s.seq = next_seq_;
        s.start = v.ts;
        s.sample_rate = sound_rate_;
        s.width = v.width;
        s.height = v.height;
        s.fps = fps_;
        open_ = std::move(s);
        open_bytes_ = 0;
        // An IDR picture refers to no earlier one, so each segment can be decoded from its own
        // start.
        force_idr(*encoder_);
    }

    const auto t0 = io_.encode_timer->steady_now();
    rgba_to_i420(v.rgba, v.width, v.height, i420_);
    auto encoded = encode_picture(*encoder_, i420_, v.width, v.height, v.ts);
    const auto t1 = io_.encode_timer->steady_now();
    if (!encoded) {
        io_.send_text(fmt::format("cast.error=encode {}", launch_error_text(encoded.error())));
        return;
    }
    const double sample = std::chrono::duration<double, std::milli>(t1 - t0).count();
    // The first sample sets the average and later ones weigh 5 percent: an average of 20 ms
    // followed by a 40 ms picture becomes 21.
    encode_avg_ms_ = encode_samples_ == 0 ? sample : 0.95 * encode_avg_ms_ + 0.05 * sample;
    ++encode_samples_;

    // An empty result is not an error: the picture is counted as skipped and gets no entry, though
    // its time still went into the average.
    if (encoded->empty()) {
        ++rc_skips_;
    } else {
        // segment_bytes_ holds picture data alone, for the reported bitrate; open_bytes_ adds
        // entry headers, for the size limit.
        segment_bytes_ += encoded->size();
        open_bytes_ += kVideoEntryHeaderBytes + encoded->size();
        open_->video.push_back(SegmentVideoEntry{v.ts, std::move(*encoded)});
    }

    // Asked at most once in this encoder's life, after enough samples, and not when pictures
    // already have the small size.
    if (!size_asked_ && encode_samples_ >= limits_.slow_sample_count && encode_avg_ms_ > limits_.slow_encode_ms &&
        !(v.width == kSmallWidth && v.height == kSmallHeight)) {
        size_asked_ = true;
        io_.send_text(fmt::format("cast.size={}x{}", kSmallWidth, kSmallHeight));
        append_session_log(ctx_, "live",
                           fmt::format("encode {:.1f} ms at {}x{}, asking for ({}, {})", encode_avg_ms_, v.width,
                                       v.height, kSmallWidth, kSmallHeight));
    }
}

void CastEncoder::finish_segment(std::uint32_t end_ms) {
    if (!open_) return;
    LiveSegment seg = std::move(*open_);
    open_.reset();
    open_bytes_ = 0;
    const std::size_t before = pending_audio_.size();
    auto bytes = finish_live_segment(seg, pending_audio_, end_ms);
    // Takes the sound that moved into the segment off the byte total. This relies on seg.audio
    // beginning with the entries that left the queue.
    for (std::size_t i = 0; i < before - pending_audio_.size(); ++i) pending_audio_bytes_ -= audio_entry_size(seg.audio[i]);
    // Bits per millisecond equal kilobits per second: 250000 bytes over 2000 ms give 1000.
    const std::uint64_t kbps = segment_bytes_ * 8 / seg.duration;
    segment_bytes_ = 0;
    // Moves on even when the segment is then dropped, so a drop leaves a gap in the numbers.
    ++next_seq_;
    // A segment readers would refuse is not sent at all (the caps above keep this from
    // happening unless a single picture is enormous).
    if (bytes.size() > kMaxSegmentBytes || !io_.segments || !io_.segments->offer(UploadSegment{seg.seq, std::move(bytes)}))
        ++dropped_;
    const std::uint64_t busy = io_.busy ? io_.busy->load(std::memory_order_relaxed) : 0;
    io_.send_text(fmt::format(
        "cast.state=live\ncast.seq={}\ncast.frames={}\ncast.encodeMs={:.1f}\ncast.kbps={}\ncast.size={}x{}\n"
        "cast.rcSkipped={}\ncast.busy={}\ncast.dropped={}",
        seg.seq, seg.video.size(), encode_avg_ms_, kbps, seg.width, seg.height, rc_skips_, busy, dropped_));
}

void CastEncoder::end() {
    // The last segment must be offered before finish is called on the queue. Without any activity
    // there is no stream time to read, and no segment can be open.
    if (last_activity_) finish_segment(stream_now());
    if (io_.segments) io_.segments->finish();
    io_.send_text("cast.state=ended");
    encoder_.reset();
    pending_audio_.clear();
    pending_audio_bytes_ = 0;
    // Assigning an empty value gives up the picture buffer's contents.
    i420_ = {};
}

void run_cast_encoder(const Context& ctx, CastEncoderIo io, std::string stream_id, std::uint16_t fps,
                      CastLimits limits) {
    // Read before io is moved into the encoder; the input must outlive this loop.
    CastInputSource* input = io.input;
    CastEncoder enc(ctx, std::move(io), std::move(stream_id), fps, limits);
    enc.start();
    for (;;) {
        std::optional<CastInput> item = input->next(limits.input_wait);
        if (!item) {
            enc.on_idle();
            continue;
        }
        if (std::holds_alternative<CastStop>(*item)) break;
        if (auto* v = std::get_if<CastVideo>(&*item)) enc.on_video(std::move(*v));
        else if (auto* a = std::get_if<CastAudio>(&*item)) enc.on_audio(*a);
    }
    enc.end();
}

std::thread start_cast_thread(const Context& ctx, CastEncoderIo io, std::string stream_id, std::uint16_t fps) {
    // The thread keeps its own copy of the context and owns the moved arguments for the whole run.
    // The caller must join or detach the returned thread before it is destroyed.
    return std::thread([ctx, io = std::move(io), stream_id = std::move(stream_id), fps]() mutable {
        platform::name_this_thread("live-cast");
        run_cast_encoder(ctx, std::move(io), std::move(stream_id), fps);
    });
}

}  // namespace cvh::live
