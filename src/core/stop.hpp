#pragma once
// The stop flag of a long task (a play session, a download, a refresh thread). One
// StopSource owns the flag; any number of StopTokens read it and can wait on it, so a
// waiting thread wakes as soon as a stop is asked for instead of at the end of its wait.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace cvh {

class StopToken {
public:
    // A token that is never stopped.
    StopToken() = default;

    bool stop_requested() const;
    // Waits up to `d` on the steady clock; answers true when a stop was asked for (at once
    // or during the wait), false when the time ran out first.
    bool wait_for(std::chrono::steady_clock::duration d) const;

    struct State;

private:
    friend class StopSource;
    explicit StopToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

class StopSource {
public:
    StopSource();
    void request_stop() const;
    bool stop_requested() const;
    StopToken token() const { return StopToken(state_); }

private:
    std::shared_ptr<StopToken::State> state_;
};

struct StopToken::State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
};

}  // namespace cvh
