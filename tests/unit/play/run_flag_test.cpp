#include "play/run_flag.hpp"

#include <gtest/gtest.h>

#include "play/commands.hpp"
#include "steam_fixtures.hpp"

namespace cvh::play {

TEST(PlayRunFlag, OneHolderAtATimeAndFreedWhenTheRunEnds) {
    EXPECT_FALSE(play_run_active());
    {
        auto first = PlayRunFlag::try_claim();
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(play_run_active());
        EXPECT_FALSE(PlayRunFlag::try_claim().has_value());
        // Moving the claim keeps one holder; the moved-from one frees nothing.
        PlayRunFlag moved = std::move(*first);
        first.reset();
        EXPECT_TRUE(play_run_active());
    }
    EXPECT_FALSE(play_run_active());
    EXPECT_TRUE(PlayRunFlag::try_claim().has_value());
}

TEST(PlayRunFlag, RestoreByHandIsRefusedWhileARunHoldsTheFlag) {
    testing::TempHome home;
    auto flag = PlayRunFlag::try_claim();
    ASSERT_TRUE(flag.has_value());
    auto answer = restore_now(home.context());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(launch_error_text(answer.error()), launch_error_text(play_run_active_error()));
}

}  // namespace cvh::play
