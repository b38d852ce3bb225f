#pragma once
// The stop flag of a long task (a play session, a download, a refresh thread). One
// StopSource owns the flag; any number of StopTokens read it and can wait on it, so a
// waiting thread wakes as soon as a stop is asked for instead of at the end of its wait.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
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
    friend class StopCallback;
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

// Runs `fn` once when a stop is asked for, on the thread that asks (at once, on this
// thread, when it already was), for as long as this lives; nothing for a token that can
// never be stopped. It lets a wait that is not on the flag's own condition (a poll on
// descriptors, another flag) wake at the stop instead of looking at the flag now and then.
// `fn` runs with the flag's lock held: it must be short, must not throw and must not touch
// this flag (or drop this callback).
class StopCallback {
public:
    StopCallback(const StopToken& token, std::function<void()> fn);
    ~StopCallback();
    StopCallback(const StopCallback&) = delete;
    StopCallback& operator=(const StopCallback&) = delete;

private:
    std::shared_ptr<StopToken::State> state_;
    std::function<void()> fn_;
};

struct StopToken::State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    std::list<std::function<void()>*> callbacks;
};

}  // namespace cvh
