#pragma once
// A context for tests against the loopback server: short waits, the test CA trusted. The
// connect time-out takes in the TLS handshake, which a loaded machine can stretch to
// seconds, and no test here waits on it.

#include <chrono>

#include "core/context.hpp"
#include "test_server.hpp"

namespace cvh::payload::testing {

inline Context loopback_context(const test::TestServer& server) {
    Context ctx;
    ctx.deployment.update_server = server.origin();
    ctx.deployment.extra_ca = test::TestServer::ca_file();
    ctx.timings.download_connect_timeout = std::chrono::seconds(30);
    ctx.timings.download_read_timeout = std::chrono::milliseconds(300);
    ctx.timings.fetch_retry_pause = std::chrono::milliseconds(20);
    return ctx;
}

}  // namespace cvh::payload::testing
