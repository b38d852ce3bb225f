#pragma once
// A clock for tests: time moves only when the test (or a sleeping body) moves it. A sleep
// advances the clock by its length at once, so code that waits runs without waiting.

#include <chrono>
#include <mutex>

#include "core/context.hpp"

namespace cvh::testing {

class FakeClock final : public Clock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{} +
                                                                   std::chrono::seconds(1'741'064'767))
        : wall_(wall) {}

    std::chrono::system_clock::time_point wall_now() const override {
        std::lock_guard lock(m_);
        return wall_ + elapsed_;
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard lock(m_);
        return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + elapsed_;
    }
    bool sleep_for(std::chrono::steady_clock::duration d, const StopToken& stop) const override {
        if (stop.stop_requested()) return false;
        advance(d);
        return !stop.stop_requested();
    }
    void advance(std::chrono::steady_clock::duration d) const {
        std::lock_guard lock(m_);
        elapsed_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    }

private:
    mutable std::mutex m_;
    std::chrono::system_clock::time_point wall_;
    mutable std::chrono::nanoseconds elapsed_{0};
};

}  // namespace cvh::testing
