#pragma once
// A context for tests against the loopback server: the test CA trusted, short pauses
// between attempts, and time-outs that a healthy loopback answer never reaches even on a
// loaded machine (under Wine a step can take a second there). Tests about the time-outs
// set their own.

#include <chrono>

#include "core/context.hpp"
#include "test_server.hpp"

namespace cvh::payload::testing {

inline Context loopback_context(const test::TestServer& server) {
    Context ctx;
    ctx.deployment.update_server = server.origin();
    ctx.deployment.extra_ca = test::TestServer::ca_file();
    ctx.timings.download_connect_timeout = std::chrono::seconds(30);
    ctx.timings.download_read_timeout = std::chrono::milliseconds(10'000);
    ctx.timings.fetch_retry_pause = std::chrono::milliseconds(20);
    return ctx;
}

}  // namespace cvh::payload::testing
