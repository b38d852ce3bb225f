#include "play/run_flag.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "play/commands.hpp"
#include "steam_fixtures.hpp"

namespace cvh::play {

namespace fs = std::filesystem;

TEST(PlayRunFlag, OneRunPerDataFolderAndRepairsStayOutWhileItRuns) {
    cvh::testing::TempHome home;
    cvh::testing::TempHome other;
    const Folders folders = home.context().folders;
    {
        auto first = PlayRunFlag::claim(folders);
        ASSERT_TRUE(first) << launch_error_text(first.error());
        EXPECT_TRUE(fs::exists(play_lock_path(folders)));
        auto second = PlayRunFlag::claim(folders);
        ASSERT_FALSE(second);
        EXPECT_EQ(launch_error_text(second.error()), launch_error_text(second_play_error()));
        auto repair = RepairHold::try_take(folders);
        ASSERT_TRUE(repair);
        EXPECT_FALSE(*repair);
        auto refused = RepairHold::take(folders);
        ASSERT_FALSE(refused);
        EXPECT_EQ(launch_error_text(refused.error()), launch_error_text(play_run_active_error()));
        // Moving the claim keeps it held.
        PlayRunFlag moved = std::move(*first);
        first = fail(second_play_error());
        EXPECT_FALSE(RepairHold::take(folders));
        // Another data folder is another launcher's business.
        EXPECT_TRUE(PlayRunFlag::claim(other.context().folders));
    }
    auto again = RepairHold::try_take(folders);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
}

TEST(PlayRunFlag, ARunWaitsForARepairInsteadOfBeingRefused) {
    cvh::testing::TempHome home;
    const Folders folders = home.context().folders;
    auto repair = RepairHold::take(folders);
    ASSERT_TRUE(repair);
    auto also = RepairHold::take(folders);
    ASSERT_TRUE(also) << "repairs do not exclude one another";
    auto run = std::async(std::launch::async, [&] { return PlayRunFlag::claim(folders).has_value(); });
    // The run must be waiting, not refused, when the repairs end; it waits far longer than this.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    repair = fail(play_run_active_error());
    also = fail(play_run_active_error());
    EXPECT_TRUE(run.get());
}

TEST(PlayRunFlag, RestoreByHandIsRefusedWhileARunHoldsTheFlag) {
    cvh::testing::TempHome home;
    auto flag = PlayRunFlag::claim(home.context().folders);
    ASSERT_TRUE(flag.has_value());
    auto answer = restore_now(home.context());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(launch_error_text(answer.error()), launch_error_text(play_run_active_error()));
}

}  // namespace cvh::play
