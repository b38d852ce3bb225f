#include "live/link_state.hpp"

#include <algorithm>

namespace cvh::live {

bool ThreadGroup::spawn(const char* name, std::function<void()> body) {
    std::list<Entry> finished;
    bool started = false;
    {
        std::lock_guard l(m_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), threads_, it);
            it = next;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto t = start_named_thread(name, [body = std::move(body), done]() mutable {
            body();
            body = nullptr;  // what the body holds goes before the thread counts as done
            done->store(true);
        });
        if (t) {
            threads_.push_back(Entry{std::move(*t), std::move(done)});
            started = true;
        }
    }
    // The finished ones have returned from their bodies, so joining them is immediate;
    // none of them is the calling thread, which is still running.
    for (auto& e : finished) e.thread.join();
    return started;
}

void ThreadGroup::join_all() {
    for (;;) {
        std::list<Entry> batch;
        {
            std::lock_guard l(m_);
            if (threads_.empty()) return;
            batch.swap(threads_);
        }
        for (auto& e : batch) {
            // A link dropped by one of its own threads cannot wait for that thread.
            if (e.thread.get_id() == std::this_thread::get_id()) e.thread.detach();
            else e.thread.join();
        }
    }
}

std::size_t ThreadGroup::size() const {
    std::lock_guard l(m_);
    return threads_.size();
}

void PendingHandshakes::enter(LinkSocket fd) {
    std::lock_guard l(m_);
    while (!fds_.empty() && fds_.size() >= limit_) {
        // Only shut down, not closed: the connection's own thread still owns the number
        // and closes it once it has left.
        shut_down_socket(fds_.front());
        fds_.pop_front();
    }
    fds_.push_back(fd);
}

bool PendingHandshakes::leave(LinkSocket fd) {
    std::lock_guard l(m_);
    auto it = std::ranges::find(fds_, fd);
    if (it == fds_.end()) return false;
    fds_.erase(it);
    return true;
}

void LinkSockets::add(LinkSocket fd) {
    std::lock_guard l(m_);
    fds_.push_back(fd);
    if (stopping_) shut_down_socket(fd);
}

void LinkSockets::close(LinkSocket fd) {
    {
        std::lock_guard l(m_);
        auto it = std::ranges::find(fds_, fd);
        if (it != fds_.end()) fds_.erase(it);
    }
    close_socket(fd);
}

void LinkSockets::shut_down_all() {
    std::lock_guard l(m_);
    stopping_ = true;
    for (LinkSocket fd : fds_) shut_down_socket(fd);
}

}  // namespace cvh::live
