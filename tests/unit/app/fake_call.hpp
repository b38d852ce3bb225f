#pragma once
// A stand-in for the shell's side of a command call: the call goes in, the one answer is
// captured with the thread that gave it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/args.hpp"
#include "shell/shell.hpp"

namespace cvh::app::fakes {

struct Answer {
    bool ok = false;
    Json value;
    std::thread::id thread;
    int count = 0;
};

class CallProbe {
public:
    shell::InvokeCall make(std::string cmd, Json args = Json::object(), WindowOps* window = nullptr) {
        shell::InvokeCall call;
        call.cmd = std::move(cmd);
        call.args = std::move(args);
        call.window = window;
        call.reply = [state = state_](bool ok, Json value) {
            std::lock_guard lock(state->mu);
            state->answer.ok = ok;
            state->answer.value = std::move(value);
            state->answer.thread = std::this_thread::get_id();
            ++state->answer.count;
            state->cv.notify_all();
        };
        return call;
    }
    // Waits for the answer; the deadline only keeps a broken dispatcher from hanging the suite.
    std::optional<Answer> wait() {
        std::unique_lock lock(state_->mu);
        if (!state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->answer.count > 0; })) {
            return std::nullopt;
        }
        return state_->answer;
    }
    bool answered() {
        std::lock_guard lock(state_->mu);
        return state_->answer.count > 0;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        Answer answer;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace cvh::app::fakes
