/*
 * Tests that FileLock lets shared holders coexist, keeps an exclusive holder alone, and frees the
 * lock when the holder goes away, even by SIGKILL. Each test gets a fresh folder, and free_for
 * probes the lock by taking it for a moment.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file_lock.hpp"

using namespace cvh;
using cvh::platform::FileLock;
using cvh::platform::LockMode;
namespace fs = std::filesystem;

namespace {

struct LockFolder : ::testing::Test {
    fs::path dir;
    fs::path file;
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "cvh-lock-XXXXXX").string();
        // mkdtemp replaces the X's in tmpl itself, so tmpl holds the real path afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        file = dir / "play.lock";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Whether a new holder gets the lock in this mode now (and lets it go at once).
    bool free_for(LockMode mode) const {
        // There are two layers: an error means the attempt failed, while an empty optional means
        // someone else holds the lock. Only the second is an ordinary "not free".
        auto lock = FileLock::try_acquire(file, mode);
        EXPECT_TRUE(lock.has_value()) << launch_error_text(lock.error());
        return lock && lock->has_value();
    }
};

TEST_F(LockFolder, SharedHoldersMeetAndAnExclusiveOneIsAlone) {
    {
        auto first = FileLock::try_acquire(file, LockMode::shared);
        ASSERT_TRUE(first && *first);
        EXPECT_TRUE(fs::exists(file));
        // The probe runs in the same process as the holder, so locks owned by the process as a
        // whole would not pass here.
        EXPECT_TRUE(free_for(LockMode::shared));
        EXPECT_FALSE(free_for(LockMode::exclusive));
    }
    {
        auto only = FileLock::try_acquire(file, LockMode::exclusive);
        ASSERT_TRUE(only && *only);
        EXPECT_FALSE(free_for(LockMode::exclusive));
        EXPECT_FALSE(free_for(LockMode::shared));
        // A moved lock is still held; the moved-from one gives nothing back.
        FileLock moved = std::move(**only);
        only->reset();
        EXPECT_FALSE(free_for(LockMode::shared));
    }
    EXPECT_TRUE(free_for(LockMode::exclusive));

    auto nowhere = FileLock::try_acquire(dir / "missing" / "play.lock", LockMode::shared);
    EXPECT_FALSE(nowhere);
}

TEST_F(LockFolder, AHolderKilledInAnotherProcessLetsGo) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = FileLock::try_acquire(file, LockMode::exclusive);
        const char c = held && *held ? '1' : '0';
        if (::write(ready[1], &c, 1) != 1) ::_exit(2);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // Blocks until the child has tried the lock. With the parent's write end closed, a child that
    // dies early gives 0 bytes instead of a hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, '1');
    EXPECT_FALSE(free_for(LockMode::shared));
    EXPECT_FALSE(free_for(LockMode::exclusive));

    ::kill(child, SIGKILL);
    int status = 0;
    // kill returns before the child is gone; waiting for its end makes the last probe reliable.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(free_for(LockMode::exclusive));
}

}  // namespace
