#include "core/stop.hpp"

namespace cvh {

bool StopToken::stop_requested() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
}

bool StopToken::wait_for(std::chrono::steady_clock::duration d) const {
    if (!state_) {
        // Nothing can stop this wait; sleep it out.
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, d, [] { return false; });
        return false;
    }
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, d, [&] { return state_->stopped; });
}

StopSource::StopSource() : state_(std::make_shared<StopToken::State>()) {}

void StopSource::request_stop() const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->stopped) {
            state_->stopped = true;
            // Under the lock, so a callback that is being dropped is either run to its
            // end first or never run.
            for (auto* fn : state_->callbacks) (*fn)();
        }
    }
    state_->cv.notify_all();
}

bool StopSource::stop_requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
}

StopCallback::StopCallback(const StopToken& token, std::function<void()> fn)
    : state_(token.state_), fn_(std::move(fn)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) fn_();
    else state_->callbacks.push_back(&fn_);
}

StopCallback::~StopCallback() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->callbacks.remove(&fn_);
}

}  // namespace cvh
