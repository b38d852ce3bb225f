// The file lock through the real LockFileEx: holders of one process and a holder in
// another process that is ended without a chance to let go.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/file_lock.hpp"
#include "platform/system.hpp"
#include "win_test_util.hpp"

namespace cvh::platform {
namespace {

namespace fs = std::filesystem;

bool free_for(const fs::path& file, LockMode mode) {
    auto lock = FileLock::try_acquire(file, mode);
    EXPECT_TRUE(lock.has_value()) << launch_error_text(lock.error());
    return lock && lock->has_value();
}

TEST(FileLockWindows, SharedHoldersMeetAndAnExclusiveOneIsAlone) {
    wintest::TempFolder tmp(L"lock-modes");
    const fs::path file = tmp.path() / "play.lock";
    {
        auto first = FileLock::try_acquire(file, LockMode::shared);
        ASSERT_TRUE(first && *first);
        EXPECT_TRUE(free_for(file, LockMode::shared));
        EXPECT_FALSE(free_for(file, LockMode::exclusive));
    }
    {
        auto only = FileLock::try_acquire(file, LockMode::exclusive);
        ASSERT_TRUE(only && *only);
        EXPECT_FALSE(free_for(file, LockMode::exclusive));
        EXPECT_FALSE(free_for(file, LockMode::shared));
    }
    EXPECT_TRUE(free_for(file, LockMode::exclusive));
    EXPECT_FALSE(FileLock::try_acquire(tmp.path() / "missing" / "play.lock", LockMode::shared));
}

TEST(FileLockWindows, AHolderEndedInAnotherProcessLetsGo) {
    wintest::TempFolder tmp(L"lock-child");
    const fs::path file = tmp.path() / "play.lock";
    const fs::path marker = tmp.path() / "held";
    auto pid = system_platform()->spawn_detached(wintest::child_program(),
                                                 {"lock", file.string(), marker.string(), "120000"});
    ASSERT_TRUE(pid) << launch_error_text(pid.error());
    // A busy machine can take tens of seconds to start a Wine program; the child holds the
    // lock for longer than this wait, until it is ended below.
    const ULONGLONG give_up = GetTickCount64() + 60000;
    while (!fs::exists(marker) && GetTickCount64() < give_up) Sleep(10);
    ASSERT_TRUE(fs::exists(marker)) << "the child never took the lock";
    EXPECT_FALSE(free_for(file, LockMode::shared));
    wintest::terminate(*pid);
    ASSERT_TRUE(wintest::wait_for_exit(*pid, 60000));
    EXPECT_TRUE(free_for(file, LockMode::exclusive));
}

}  // namespace
}  // namespace cvh::platform
