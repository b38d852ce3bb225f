#pragma once
// Shared pieces of the live tests: a home with its folders, a context with short waits,
// and the session log's text.

#include <chrono>
#include <filesystem>
#include <string>

#include "core/context.hpp"
#include "core/session_log.hpp"
#include "steam_fixtures.hpp"
#include "test_server.hpp"

namespace cvh::live::testing {

using namespace std::chrono_literals;

inline Context short_waits(Context ctx) {
    ctx.timings.link_accept_poll = 5ms;
    ctx.timings.link_accept_error_pause = 5ms;
    ctx.timings.link_handshake_timeout = 2s;
    ctx.timings.relay_connect_timeout = 30s;
    // Bounds, never waited out by a test: a slow request under a sanitizer or Wine on a
    // busy machine must not turn into a failed one.
    ctx.timings.relay_request_timeout = 30s;
    return ctx;
}

struct LiveHome {
    cvh::testing::TempHome home;
    LiveHome() { std::filesystem::create_directories(home.folders().runtime()); }
    Context context() const { return short_waits(home.context()); }
    // The same, trusting the loopback relay's test CA, and on `clock` when one is given.
    Context relay_context(std::shared_ptr<const Clock> clock = nullptr) const {
        Context c = context();
        c.deployment.extra_ca = test::TestServer::ca_file();
        if (clock) c.clock = std::move(clock);
        return c;
    }
    std::string log() const {
        auto p = session_log_path(home.folders());
        return std::filesystem::exists(p) ? cvh::testing::read_text(p) : std::string();
    }
};

}  // namespace cvh::live::testing
