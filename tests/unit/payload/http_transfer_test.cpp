// A client without time-outs.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "payload/http.hpp"
#include "test_server.hpp"

namespace cvh::payload {
namespace {

using test::Reply;
using test::TestServer;

std::string text_of(const LauncherError& e) { return launch_error_text(e); }

TEST(Transfer, NoReadTimeoutMeansNoWatchdog) {
    TestServer server;
    server.on("/x", Reply{.body = "fine"});
    auto client = HttpClient::unpooled(ClientSettings{});  // no time-outs at all
    HttpRequest req = make_get(server.url("/x"));
    req.extra_ca = TestServer::ca_file();
    auto r = client.fetch(req, 64);
    ASSERT_TRUE(r) << text_of(r.error());
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "fine");
}

}  // namespace
}  // namespace cvh::payload
