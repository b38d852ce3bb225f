#pragma once
// std::latch's part the tests use, on a mutex and a condition variable. The Windows build's
// std::latch (libstdc++ 12 without a futex) can miss its wake-up: a waiter reads the count
// outside the lock that the last count_down never takes, then sleeps with nobody left to
// wake it, so a test that waits on it hangs now and then on a busy machine.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace cvh::testing {

class CountDown {
public:
    explicit CountDown(std::ptrdiff_t count) : left_(count) {}
    CountDown(const CountDown&) = delete;
    CountDown& operator=(const CountDown&) = delete;

    void count_down() {
        std::lock_guard lock(mutex_);
        if (left_ > 0 && --left_ == 0) zero_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        zero_.wait(lock, [&] { return left_ == 0; });
    }
    void arrive_and_wait() {
        count_down();
        wait();
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    std::ptrdiff_t left_;
};

}  // namespace cvh::testing
