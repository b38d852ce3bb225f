#include "core/stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace cvh {
namespace {

using namespace std::chrono_literals;

TEST(StopCallback, RunsOnceAtTheStopAndNeverOnceDropped) {
    StopSource source;
    int kept = 0, dropped = 0;
    StopCallback keep(source.token(), [&] { ++kept; });
    { StopCallback gone(source.token(), [&] { ++dropped; }); }
    EXPECT_EQ(kept, 0) << "nothing runs before the stop";
    source.request_stop();
    source.request_stop();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    // One made after the stop runs at once, on the thread that makes it.
    int late = 0;
    StopCallback after(source.token(), [&] { ++late; });
    EXPECT_EQ(late, 1);

    // A token that can never be stopped never runs it.
    int never = 0;
    { StopCallback none(StopToken{}, [&] { ++never; }); }
    EXPECT_EQ(never, 0);
}

// A stop asked for on another thread while callbacks come and go: each runs whole or not at
// all, and none runs after its callback was dropped.
TEST(StopCallback, AStopRacingARegistrationRunsItWholeOrNotAtAll) {
    for (int round = 0; round < 200; ++round) {
        StopSource source;
        std::atomic<bool> alive{true};
        std::atomic<int> runs{0};
        std::thread stopper([&] { source.request_stop(); });
        {
            StopCallback cb(source.token(), [&] {
                EXPECT_TRUE(alive.load());
                ++runs;
            });
        }
        alive = false;
        stopper.join();
        EXPECT_LE(runs.load(), 1);
        // A wait on the flag itself still sees the stop.
        EXPECT_TRUE(source.token().wait_for(1h));
    }
}

}  // namespace
}  // namespace cvh
