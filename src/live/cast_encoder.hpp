#pragma once
// The cast encoder: the body of the thread "live-cast". It takes the game's pictures and
// sound (stamped with the game's own 32-bit millisecond clock), encodes pictures to H.264
// and sound to IMA ADPCM, cuts the stream into segments of about two seconds, each
// beginning with an IDR picture, and hands every finished segment on for upload.
//
// Seams to the link session and the uploader (so each side can be tested alone):
//   - CastInputSource: where inputs come from. Channel<CastInput> (capacity 3) is the
//     production one: the session offers pictures with try_send (a full channel raises
//     the busy counter), sends sound and Stop with send, and close_sender()s it when the
//     connection ends; see ChannelCastInput.
//   - SegmentSink: where finished segments go, without waiting. The production sink is
//     the uploader's queue (capacity 64) with the thread "live-upload" behind it; finish()
//     puts the end marker (waiting for room) and waits for that thread to end.
//   - send_text: a kind-68 text to the game (never blocks; LinkSender behind it).
// Stream times come from the inputs; ctx.clock only notices silence, and the encode
// timer (ctx.clock unless one is given) only times the encoder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "live/adpcm.hpp"
#include "live/channel.hpp"
#include "live/picture_encoder.hpp"
#include "live/segment.hpp"

namespace cvh::live {

struct CastVideo {
    std::uint32_t ts = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> rgba;
};
struct CastAudio {
    std::uint32_t ts = 0;
    std::uint32_t sample_rate = 0;
    std::vector<std::int16_t> samples;  // host order
};
struct CastStop {};
using CastInput = std::variant<CastVideo, CastAudio, CastStop>;

// One finished segment for the uploader.
struct UploadSegment {
    std::uint32_t seq = 0;
    std::vector<std::uint8_t> bytes;
};

class CastInputSource {
public:
    virtual ~CastInputSource() = default;
    // The next input, waiting up to `timeout`; nothing when none came in time. A closed
    // channel answers CastStop.
    virtual std::optional<CastInput> next(std::chrono::milliseconds timeout) = 0;
};

class ChannelCastInput final : public CastInputSource {
public:
    explicit ChannelCastInput(std::shared_ptr<Channel<CastInput>> ch) : ch_(std::move(ch)) {}
    ~ChannelCastInput() override { ch_->close_receiver(); }
    std::optional<CastInput> next(std::chrono::milliseconds timeout) override;

private:
    std::shared_ptr<Channel<CastInput>> ch_;
};

class SegmentSink {
public:
    virtual ~SegmentSink() = default;
    // Never waits; false when the queue is full or the uploader has gone.
    virtual bool offer(UploadSegment segment) = 0;
    // The cast is over: the end marker goes in and the uploader is waited for.
    virtual void finish() = 0;
};

struct CastEncoderIo {
    CastInputSource* input = nullptr;
    SegmentSink* segments = nullptr;
    std::function<void(std::string)> send_text;
    // Pictures the session could not queue; read for the status text only.
    std::shared_ptr<const std::atomic<std::uint64_t>> busy;
    // Times the conversion and encoding of each picture; ctx.clock when null.
    std::shared_ptr<const Clock> encode_timer;
};

// The waits and limits of the cast, with their production values.
struct CastLimits {
    std::chrono::milliseconds input_wait{250};      // how long one wait for input lasts
    std::uint32_t segment_ms = 2000;                // a picture this far past the start cuts
    std::uint32_t silence_close_ms = 2500;          // stream time after the start that closes a silent segment
    // Sound waiting for a segment is capped (oldest blocks dropped first) and a segment
    // whose H.264 reaches the soft limit is cut at the next picture, so that no segment
    // grows past what readers take (4 MiB). Either happens only when the game sends
    // sound without pictures for a long time or stamps that run backwards.
    std::size_t pending_audio_max_bytes = 512 * 1024;
    std::size_t segment_soft_max_bytes = 3 * 1024 * 1024;
    std::size_t slow_sample_count = 91;             // encode times taken before the size request
    double slow_encode_ms = 25.0;
};

// The encoder's state and rules, driven by run_cast_encoder; public for tests.
class CastEncoder {
public:
    CastEncoder(const Context& ctx, CastEncoderIo io, std::string stream_id, std::uint16_t fps,
                CastLimits limits = {});
    ~CastEncoder();

    void start();                 // "cast.state=starting"
    void on_video(CastVideo v);
    void on_audio(const CastAudio& a);
    void on_idle();               // a wait for input ran out
    // Closes the open segment at `end_ms`, if one is open, and hands it on.
    void finish_segment(std::uint32_t end_ms);
    void end();                   // last segment, end marker, uploader, "cast.state=ended"

    std::uint16_t fps() const { return fps_; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t rate_control_skips() const { return rc_skips_; }
    double encode_average_ms() const { return encode_avg_ms_; }
    std::size_t pending_audio_blocks() const { return pending_audio_.size(); }

private:
    std::uint32_t stream_now() const;

    const Context& ctx_;
    CastEncoderIo io_;
    std::string stream_id_;
    std::uint16_t fps_;
    CastLimits limits_;

    std::deque<SegmentAudioEntry> pending_audio_;
    std::size_t pending_audio_bytes_ = 0;
    std::optional<LiveSegment> open_;
    std::size_t open_bytes_ = 0;  // serialised size of the open segment's video entries
    std::uint32_t next_seq_ = 0;
    std::optional<PictureEncoder> encoder_;
    std::vector<std::uint8_t> i420_;
    std::uint32_t sound_rate_ = 24'000;
    AdpcmState adpcm_;
    struct Activity {
        std::uint32_t ts;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Activity> last_activity_;
    std::uint64_t segment_bytes_ = 0;
    std::uint64_t rc_skips_ = 0;
    std::uint64_t dropped_ = 0;
    double encode_avg_ms_ = 0.0;
    std::uint64_t encode_samples_ = 0;
    bool size_asked_ = false;
};

// The loop of the thread "live-cast": waits for inputs and feeds them to a CastEncoder
// until Stop or the closing of the input; then ends the cast.
void run_cast_encoder(const Context& ctx, CastEncoderIo io, std::string stream_id, std::uint16_t fps,
                      CastLimits limits = {});

// Starts run_cast_encoder on a thread named "live-cast" (with its own copy of the
// context); the caller joins it. `io`'s source and sink must outlive the thread.
std::thread start_cast_thread(const Context& ctx, CastEncoderIo io, std::string stream_id, std::uint16_t fps);

}  // namespace cvh::live
