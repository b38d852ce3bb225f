/*
 * Runs RelayClient against a loopback relay to pin down how HTTP answers become results, and
 * checks the rule that picks the relay's base URL. Reads have three outcomes: an error, a success
 * holding nothing when the relay answers 404, and a success with a value, which is why the tests
 * check both the result and what is inside it. Tests either script a reply for one path or let the
 * relay keep real uploads, then look at the recorded requests to see which headers were sent.
 */
#include "live/relay_client.hpp"

#include <gtest/gtest.h>

#include "live_fixture.hpp"
#include "loopback_relay.hpp"

namespace cvh::live {
namespace {

using test::Reply;
const std::string kStreamId(32, 'c');

TEST(RelayUrl, Rule) {
    // An unset, empty or non-UTF-8 value falls back to the built-in URL, but other unusable values
    // give no URL at all. Emptiness is judged before the trailing slashes go: "" falls back, while
    // "/" becomes empty afterwards and is refused. The scheme must be in lower case, and
    // surrounding spaces aren't trimmed.
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> url;
    } cases[] = {
        {std::nullopt, "https://built.in"},
        {"", "https://built.in"},
        {"https://relay.example///", "https://relay.example"},
        {"http://relay.example/base/", "http://relay.example/base"},
        {"http://", std::nullopt},  // nothing is left of it once the slashes go
        {"ftp://relay.example", std::nullopt},
        {"HTTPS://relay.example", std::nullopt},
        {"/", std::nullopt},
        {"\xff\xfe", "https://built.in"},  // not UTF-8: the built-in one
        {" https://x ", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> env;
        if (c.env) env = *c.env;
        // The built-in URL is passed with a trailing slash and expected without one, so it goes
        // through the same trimming.
        EXPECT_EQ(relay_url_from(env, "https://built.in/"), c.url) << c.env.value_or("(unset)");
    }
}

// Members are built in the order declared, and client needs both ctx and relay, so it must stay
// below them. Each test gets its own fixture, so scripted replies and accepted tokens don't carry
// over.
struct RelayFixture : ::testing::Test {
    testing::LiveHome home;
    test::LoopbackRelay relay;
    Context ctx = home.relay_context();
    RelayClient client{ctx, relay.base_url()};
    std::string head_path = "/v1/live/" + kStreamId + "/head";
};

TEST_F(RelayFixture, HeadAsObjectOrArrayAndItsFaults) {
    struct Case {
        std::string body;
        // Empty when the body must parse; otherwise the error only has to begin with this text, so
        // the parser's own wording can follow it.
        std::optional<std::string> error_start;
    } cases[] = {
        {R"({"seq":5,"segMs":2000,"ended":false})", std::nullopt},
        {R"( {"ended":false,"extra":[1,{}],"segMs":2000,"seq":5} )", std::nullopt},
        {"[5,2000,false]", std::nullopt},
        {R"({"seq":5,"segMs":2000})", "relay head: missing field `ended`"},
        {R"({"seq":-1,"segMs":2000,"ended":false})", "relay head: "},
        {R"({"seq":5,"seq":5,"segMs":2000,"ended":false})", "relay head: duplicate field `seq`"},
        {"[5,2000,false] x", "relay head: "},
    };
    for (const auto& c : cases) {
        // Scripted anew in each round, so one path serves all the bodies in turn.
        relay.server().on(head_path, Reply{.body = c.body});
        auto h = client.fetch_head(kStreamId);
        if (!c.error_start) {
            ASSERT_TRUE(h && *h) << c.body;
            EXPECT_EQ((*h)->seq, 5u);
            EXPECT_EQ((*h)->seg_ms, 2000u);
            EXPECT_FALSE((*h)->ended);
        } else {
            ASSERT_FALSE(h) << c.body;
            EXPECT_TRUE(launch_error_text(h.error()).starts_with(*c.error_start)) << launch_error_text(h.error());
        }
    }
    auto reqs = relay.server().requests(head_path);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].values("cache-control"), std::vector<std::string>{"no-cache"});
}

TEST_F(RelayFixture, NotFoundIsEmptyForReadsAndAnErrorForWrites) {
    // Nothing has been scripted or uploaded for this stream, so the relay itself answers that it
    // isn't there.
    auto h = client.fetch_head(kStreamId);
    ASSERT_TRUE(h);
    EXPECT_FALSE(*h);
    auto s = client.fetch_segment(kStreamId, 3);
    ASSERT_TRUE(s);
    EXPECT_FALSE(*s);

    // The same status that reads turn into an empty result must be an error for an upload, or a
    // lost segment would look delivered.
    relay.server().on("/v1/live/" + kStreamId + "/seg/4", Reply{.status = 404});
    auto put = client.put_segment(kStreamId, "tok", 4, std::vector<std::uint8_t>{1, 2});
    ASSERT_FALSE(put);
    EXPECT_EQ(launch_error_text(put.error()), relay.base_url() + "/v1/live/" + kStreamId + "/seg/4 returned 404");
    auto end = client.post_end(kStreamId, "tok");
    ASSERT_FALSE(end);
    // No token was accepted in this test, so the relay refuses the end request with 403.
    EXPECT_EQ(launch_error_text(end.error()), relay.base_url() + "/v1/live/" + kStreamId + "/end returned 403");
}

TEST_F(RelayFixture, UploadsCarryTheTokenAndRoundTrip) {
    relay.accept_token("good");
    std::vector<std::uint8_t> bytes{0, 1, 2, 255};
    ASSERT_TRUE(client.put_segment(kStreamId, "good", 0, bytes));
    auto back = client.fetch_segment(kStreamId, 0);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, bytes);
    auto put = relay.server().requests("/v1/live/" + kStreamId + "/seg/0");
    // The upload and the read share one path, so the list holds both in order: the PUT first, then
    // the fetch, which must not carry the token.
    ASSERT_EQ(put.size(), 2u);
    EXPECT_EQ(put[0].method, "PUT");
    EXPECT_EQ(put[0].values("authorization"), std::vector<std::string>{"Bearer good"});
    EXPECT_TRUE(put[1].values("authorization").empty());
    EXPECT_TRUE(put[1].values("cache-control").empty());
    ASSERT_TRUE(client.post_end(kStreamId, "good"));
    EXPECT_TRUE(relay.ended(kStreamId));
    auto h = client.fetch_head(kStreamId);
    ASSERT_TRUE(h && *h);
    EXPECT_TRUE((*h)->ended);
}

TEST_F(RelayFixture, ATokenWithControlBytesNeverBecomesAHeader) {
    auto put = client.put_segment(kStreamId, "good\r\nX-Injected: 1", 0, std::vector<std::uint8_t>{1});
    ASSERT_FALSE(put);
    EXPECT_TRUE(launch_error_text(put.error()).starts_with("network: ")) << launch_error_text(put.error());
    // The line break would have started a second header. A count of zero shows the request was
    // refused before anything reached the relay.
    EXPECT_EQ(relay.server().count("/v1/live/" + kStreamId + "/seg/0"), 0u);
}

TEST_F(RelayFixture, BodiesAreCapped) {
    // One byte over the cap. An oversized head is an error, unlike an oversized segment below,
    // which is a success with an empty body.
    relay.server().on(head_path, Reply{.body = std::string(max_head_body + 1, ' ')});
    auto h = client.fetch_head(kStreamId);
    ASSERT_FALSE(h);
    EXPECT_TRUE(launch_error_text(h.error()).starts_with("network: "));

    relay.server().on("/v1/live/" + kStreamId + "/seg/1", Reply{.pattern_size = max_segment_body + 1});
    auto s = client.fetch_segment(kStreamId, 1);
    ASSERT_TRUE(s && *s);
    EXPECT_TRUE((*s)->empty());  // no segment reader takes it
    // With no declared length the client can't refuse up front and has to notice the cap while
    // reading; the result must be the same.
    relay.server().on("/v1/live/" + kStreamId + "/seg/2", Reply{.no_content_length = true, .pattern_size = max_segment_body + 1});
    s = client.fetch_segment(kStreamId, 2);
    ASSERT_TRUE(s && *s);
    EXPECT_TRUE((*s)->empty());

    // Only 404 means "not there" for a read; a server failure stays an error that names the URL
    // and status.
    relay.server().on("/v1/live/" + kStreamId + "/seg/3", Reply{.status = 500});
    s = client.fetch_segment(kStreamId, 3);
    ASSERT_FALSE(s);
    EXPECT_EQ(launch_error_text(s.error()), relay.base_url() + "/v1/live/" + kStreamId + "/seg/3 returned 500");
}

}  // namespace
}  // namespace cvh::live
