// The live link's frames and handshake as a local peer sends them, and the relay's segments
// with their ADPCM sound blocks.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "live/adpcm.hpp"
#include "live/link.hpp"
#include "live/link_session.hpp"
#include "live/link_state.hpp"
#include "live/picture_decoder.hpp"
#include "live/segment.hpp"
#include "fuzz.hpp"

namespace cvh::fuzz {

namespace {

using namespace std::chrono_literals;

const std::string kLinkKey = "0123456789abcdef0123456789abcdef";
const std::string kStream(32, 'a');

void put_short(Bytes& out, std::string_view s) { live::put_short_string(out, s); }

Bytes frame(live::LinkKind kind, const Bytes& payload) {
    return live::make_frame(static_cast<std::uint8_t>(kind), payload);
}

Bytes hello(std::string_view key) {
    Bytes p;
    put_short(p, key);
    live::put_u16_be(p, 1);
    return frame(live::LinkKind::Hello, p);
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Bytes> link_seeds() {
    Bytes start;
    live::put_u32_be(start, 0);
    live::put_u16_be(start, 30);
    put_short(start, "v1." + kStream + ".7." + std::string(64, 'x'));
    Bytes video;
    live::put_u32_be(video, 33);
    live::put_u16_be(video, 2);
    live::put_u16_be(video, 2);
    video.resize(video.size() + 16, 0x80);
    Bytes audio;
    live::put_u32_be(audio, 40);
    live::put_u32_be(audio, 24'000);
    audio.resize(audio.size() + 20, 0x11);
    Bytes watch;
    put_short(watch, kStream);
    return {
        hello(kLinkKey),
        hello("ffffffffffffffffffffffffffffffff"),
        join({hello(kLinkKey), frame(live::LinkKind::CastStart, start), frame(live::LinkKind::CastVideo, video),
              frame(live::LinkKind::CastAudio, audio), frame(live::LinkKind::CastStop, {})}),
        join({hello(kLinkKey), frame(live::LinkKind::WatchStart, watch), frame(live::LinkKind::WatchStop, watch),
              frame(live::LinkKind::WatchStart, watch)}),
        join({hello(kLinkKey), frame(live::LinkKind::CastStart, start), frame(live::LinkKind::CastStart, start),
              frame(static_cast<live::LinkKind>(99), video)}),
    };
}

// A cast thread that takes what the session queues until the session closes it, and a
// watch that ends at once: the session's own paths run, nothing goes to a relay.
std::shared_ptr<const live::LiveHooks> quiet_hooks() {
    auto h = std::make_shared<live::LiveHooks>();
    h->run_cast = [](const Context&, live::LinkSender, std::shared_ptr<live::Channel<live::CastInput>> input,
                     std::string, std::string, std::string, live::BusyCounter, std::uint16_t) {
        live::CastInput item;
        while (input->receive_for(1s, item) != live::ChannelResult::Closed) {
            if (std::holds_alternative<live::CastStop>(item)) break;
        }
        input->close_receiver();
    };
    h->run_watch = [](const Context&, live::LinkSender, std::string, std::string, StopToken,
                      live::FinishedFlag finished) { finished->store(true); };
    return h;
}

struct LinkTarget {
    ScratchDir dir;
    Context ctx;
    std::shared_ptr<const live::LiveHooks> hooks = quiet_hooks();
};

// The whole input as what a local process sends on a link connection: the handshake, then
// the session's frames, then the end of the stream.
Outcome serve(const LinkTarget& t, Input in) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair failed");
    const int ours = sv[0];
    const int theirs = sv[1];
    // A writer of our own, so the session's replies are read while it runs and an input
    // larger than the socket's buffer still arrives whole.
    std::thread feed([ours, in] {
        std::size_t done = 0;
        while (done < in.size()) {
            const ssize_t n = ::send(ours, in.data() + done, in.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(ours, SHUT_WR);
    });
    auto link = std::make_shared<live::LinkState>(t.ctx, t.hooks);
    link->sockets.add(theirs);
    link->pending.enter(theirs);
    std::thread drain([ours] {
        std::uint8_t buf[4096];
        while (::recv(ours, buf, sizeof buf, 0) > 0) {
        }
    });
    live::serve_live_connection(link, kLinkKey, theirs);
    // As the link's owner ends it: the slot's copy of the connection goes too, every thread
    // the session started ends, and then the peer sees the end of the stream.
    link->stop();
    link->threads.join_all();
    feed.join();
    drain.join();
    ::close(ours);
    return Outcome::Value;
}

std::unique_ptr<Runner> link_runner() {
    auto r = std::make_unique<Runner>();
    auto t = std::make_shared<LinkTarget>();
    t->ctx.folders.data = t->dir.path() / "data";
    t->ctx.folders.game_user = t->dir.path() / "Zomboid";
    t->ctx.deployment.relay_url = "http://127.0.0.1:9";
    r->seeds = link_seeds();
    r->dictionary = {std::string(1, '\x01'), std::string("\x00\x00\x00\x00", 4), std::string("\x02\x00\x00\x00", 4),
                     kLinkKey, kStream, "v1.", ".7.", std::string("\x7f\xff\xff\xff", 4)};
    r->run = [t](Input in) {
        // The frame readers on their own: from a buffer, and through a reader of exact sizes.
        std::size_t at = 0;
        while (at < in.size()) {
            auto parsed = live::parse_frame(in.subspan(at), live::max_hello_payload);
            if (!parsed || !*parsed) break;
            expect((*parsed)->consumed > 0 && (*parsed)->consumed <= in.size() - at, "a frame took no bytes or too many");
            live::ByteCursor c((*parsed)->frame.payload);
            while (c.short_string()) {
            }
            at += (*parsed)->consumed;
        }
        std::size_t pos = 0;
        live::ReadExact read = [&](std::span<std::uint8_t> b) -> Status {
            if (in.size() - pos < b.size()) return fail(error_from_io_message("connection closed"));
            std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(pos), b.size(), b.begin());
            pos += b.size();
            return {};
        };
        while (live::read_frame(read)) {
        }
        return serve(*t, in);
    };
    return r;
}

std::vector<Bytes> segment_seeds() {
    // Two pictures and two sound blocks, one of them the longest a block may be.
    live::LiveSegment s{.seq = 3, .start = 500, .duration = 66, .sample_rate = 24'000, .width = 96, .height = 72,
                        .fps = 30, .video = {}, .audio = {}};
    s.video.push_back({500, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88}});
    s.video.push_back({533, {0, 0, 1, 0x41, 0x9a}});
    s.audio.push_back({495, 480, Bytes(4 + 240, 0x5a)});
    s.audio.push_back({515, 5, {0x10, 0xff, 12, 0, 0x21, 0x43, 0x05}});
    return {live::serialize_live_segment(s), live::serialize_live_segment(live::LiveSegment{})};
}

std::unique_ptr<Runner> segment_runner() {
    auto r = std::make_unique<Runner>();
    r->seeds = segment_seeds();
    r->dictionary = {"CVHL", std::string("\x01", 1), std::string("\xff\xff\xff\xff", 4), std::string("\0\0\0\0", 4),
                     std::string("\xe0\x01\0\0", 4)};
    r->run = [](Input in) {
        auto seg = live::parse_live_segment(in);
        if (!seg) return Outcome::Error;
        // The container has no slack: what the reader accepts, the writer gives back byte for byte.
        const Bytes again = live::serialize_live_segment(*seg);
        expect(again.size() == live::serialized_segment_size(*seg), "the size of a segment is not what it writes");
        expect(std::equal(again.begin(), again.end(), in.begin(), in.end()), "an accepted segment writes back different");
        for (const auto& a : seg->audio) (void)live::decode_adpcm_block(a.bytes, a.samples);
        return Outcome::Value;
    };
    return r;
}

std::unique_ptr<Runner> adpcm_runner() {
    auto r = std::make_unique<Runner>();
    live::AdpcmState state;
    std::vector<std::int16_t> samples(480);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i * 2654435761u) >> 16);
    // Two bytes of sample count, then the block.
    auto seed = [&](std::size_t n) {
        Bytes b{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        const Bytes block = live::encode_adpcm_block(state, std::span(samples).first(n));
        b.insert(b.end(), block.begin(), block.end());
        return b;
    };
    r->seeds = {seed(480), seed(1), seed(3), Bytes{0, 2, 0xff, 0x7f, 88, 0, 0x77}};
    r->run = [](Input in) {
        if (in.size() < 2) return Outcome::Error;
        const std::size_t n = (std::size_t(in[0]) << 8) | in[1];
        auto pcm = live::decode_adpcm_block(in.subspan(2), n);
        if (!pcm) return Outcome::Error;
        expect(pcm->size() == n, "a decoded block has another sample count");
        return Outcome::Value;
    };
    return r;
}

// A watched stream's pictures: access units of 4-byte big-endian length and bytes, as the
// stored test stream holds them, decoded by a fresh decoder and then drained.
std::unique_ptr<Runner> picture_runner() {
    auto r = std::make_unique<Runner>();
    const Bytes stream = read_whole(CVH_FUZZ_LIVE_STREAM);
    r->seeds = {stream};
    // Its first units alone (the parameter sets and the first picture): short seeds reach
    // the decoder's set-up paths more often.
    std::size_t pos = 0;
    for (int units = 0; units < 3 && stream.size() - pos >= 4; ++units)
        pos += 4 + ((std::size_t(stream[pos]) << 24) | (std::size_t(stream[pos + 1]) << 16) |
                    (std::size_t(stream[pos + 2]) << 8) | stream[pos + 3]);
    r->seeds.emplace_back(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(std::min(pos, stream.size())));
    r->dictionary = {std::string("\0\0\0\x01", 4), std::string("\0\0\x01", 3), std::string("\x67", 1),
                     std::string("\x68", 1), std::string("\x65", 1), std::string("\x41", 1)};
    r->run = [](Input in) {
        auto decoder = live::PictureDecoder::create();
        if (!decoder) throw std::runtime_error("no H.264 decoder on this system");
        bool picture = false;
        auto check = [&](const Result<const live::RgbaPicture*>& got) {
            if (!got || !*got) return;
            const live::RgbaPicture& p = **got;
            expect(p.rgba.size() == std::size_t(p.width) * p.height * 4, "a picture's buffer is not its size");
            picture = true;
        };
        std::size_t at = 0;
        while (in.size() - at >= 4) {
            const std::size_t n = (std::size_t(in[at]) << 24) | (std::size_t(in[at + 1]) << 16) |
                                  (std::size_t(in[at + 2]) << 8) | in[at + 3];
            at += 4;
            if (n > in.size() - at) break;
            check(decoder->decode(in.subspan(at, n)));
            at += n;
        }
        for (int i = 0; i < 16; ++i) {
            auto got = decoder->drain();
            check(got);
            if (!got || !*got) break;
        }
        return picture ? Outcome::Value : Outcome::Error;
    };
    return r;
}

}  // namespace

void add_live_targets(std::vector<TargetDef>& out) {
    out.push_back({"link", "live::parse_frame, read_frame, ByteCursor, serve_live_connection (handshake and session)",
                   4, link_runner});
    out.push_back({"segment", "live::parse_live_segment, and the ADPCM blocks it holds", 1, segment_runner});
    out.push_back({"adpcm", "live::decode_adpcm_block", 1, adpcm_runner});
    out.push_back({"picture", "live::PictureDecoder (OpenH264) and its RGBA conversion", 4, picture_runner});
}

}  // namespace cvh::fuzz
