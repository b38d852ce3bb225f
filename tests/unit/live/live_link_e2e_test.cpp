// The production link end to end: the game-side test client casts through the link, the
// real encoder and uploader put the segments on the loopback relay, and a watch of that
// stream starts over the same link.
#include <gtest/gtest.h>

#include "link_client.hpp"
#include "live/link.hpp"
#include "live/link_session.hpp"
#include "live/segment.hpp"
#include "live_fixture.hpp"
#include "loopback_relay.hpp"
#include "wine_limits.hpp"

namespace cvh::live {
namespace {

using namespace std::chrono_literals;

TEST(LiveLinkEndToEnd, ACastReachesTheRelayAndEndsTheStream) {
    CVH_SKIP_WITHOUT_H264_ENCODER();
    testing::LiveHome home;
    test::LoopbackRelay relay;
    const std::string id = "feedfacefeedfacefeedfacefeedface";
    const std::string token = "v1." + id + ".42." + std::string(64, 's');
    relay.accept_token(token);
    StopSource stop;
    auto ctx = home.context();
    ctx.stop = stop.token();
    ctx.deployment.extra_ca = test::TestServer::ca_file();
    ctx.environment.live_relay_url = relay.base_url();
    auto link = start_live_link(ctx);
    ASSERT_TRUE(link);
    auto file = test::read_link_file(link_file_path(home.home.folders()));
    ASSERT_TRUE(file);
    auto c = test::LinkClient::connect(file->port);
    ASSERT_TRUE(c && c->hello(file->key));
    EXPECT_EQ(c->read_text(5s), "link.relay=" + relay.base_url());

    ASSERT_TRUE(c->cast_start(10, token));
    EXPECT_EQ(c->wait_for_text("cast.state=starting", 5s), "cast.state=starting\ncast.stream=" + id);
    std::string rgba(32 * 32 * 4, '\x40');
    // The session drops pictures the encoder is not ready for, so a segment ends at the
    // first picture past its two seconds that gets through: the game's stream goes on
    // until the encoder has reported two finished segments.
    int finished = 0;
    for (std::uint32_t ts = 0; finished < 2 && ts <= 120'000; ts += 100) {
        ASSERT_TRUE(c->cast_audio(ts, 24000, std::vector<std::int16_t>(2400, 100)));
        ASSERT_TRUE(c->cast_video(ts, 32, 32, rgba));
        while (c->readable(2ms)) {
            auto text = c->read_text(5s);
            ASSERT_TRUE(text);
            if (text->starts_with("cast.state=live")) ++finished;
        }
    }
    ASSERT_GE(finished, 2) << "segments finished";
    ASSERT_TRUE(c->cast_stop());
    EXPECT_TRUE(c->wait_for_text("cast.state=ended", 20s));
    EXPECT_TRUE(relay.ended(id));
    auto up = relay.uploads(id);
    ASSERT_GE(up.size(), 2u);
    // In order from the first; an uploader that falls behind (slow requests under a
    // sanitizer) skips the oldest waiting segments, so later numbers may leave gaps.
    EXPECT_EQ(up[0], 0u);
    for (std::size_t i = 0; i < up.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(up[i], up[i - 1]);
        }
        auto seg = relay.segment(id, up[i]);
        ASSERT_TRUE(seg);
        auto parsed = parse_live_segment(std::span(reinterpret_cast<const std::uint8_t*>(seg->data()), seg->size()));
        ASSERT_TRUE(parsed) << i;
        EXPECT_EQ(parsed->width, 32);
    }

    ASSERT_TRUE(c->watch_start(id));
    auto state = c->wait_for_text("watch." + id + "=", 10s);  // buffering or playing, by timing
    ASSERT_TRUE(state);
    EXPECT_TRUE(*state == "watch." + id + "=buffering" || *state == "watch." + id + "=playing") << *state;
    ASSERT_TRUE(c->watch_stop(id));
    stop.request_stop();
    EXPECT_TRUE(c->closed_within(20s));
    // Everything the link started, the watch's relay requests included, is over before
    // the relay and the home go.
    link.stop_and_join();
}

}  // namespace
}  // namespace cvh::live
