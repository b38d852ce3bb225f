#pragma once
// A bounded first-in first-out channel between threads, with many senders and one
// receiver, that closes by itself as its handles go. The channel closes for the receiver when the last Sender is gone (after what
// is queued has been taken) and for the senders when the Receiver is gone (what they send
// is then refused at once).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace cvh::live::mpsc {

enum class SendResult { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex m;
    std::condition_variable cv_items;  // receiver waits for an item or the last sender
    std::condition_variable cv_room;   // senders wait for room or the receiver's end
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
        if (s_) {
            std::lock_guard l(s_->m);
            ++s_->senders;
        }
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this handle; the receiver sees the channel close once no handle is left.
    void reset() {
        if (!s_) return;
        {
            std::lock_guard l(s_->m);
            if (--s_->senders == 0) s_->cv_items.notify_all();
        }
        s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

    // Never waits.
    SendResult try_send(T item) const {
        if (!s_) return SendResult::Closed;
        std::lock_guard l(s_->m);
        if (!s_->receiver_alive) return SendResult::Closed;
        if (s_->items.size() >= s_->capacity) return SendResult::Full;
        s_->items.push_back(std::move(item));
        s_->cv_items.notify_one();
        return SendResult::Sent;
    }
    // Waits for room; false when the receiver is gone.
    bool send(T item) const {
        if (!s_) return false;
        std::unique_lock l(s_->m);
        s_->cv_room.wait(l, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
        if (!s_->receiver_alive) return false;
        s_->items.push_back(std::move(item));
        s_->cv_items.notify_one();
        return true;
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Ends the receiving side: what is queued is dropped and senders are refused.
    void close() {
        if (!s_) return;
        std::deque<T> dropped;
        {
            std::lock_guard l(s_->m);
            s_->receiver_alive = false;
            dropped.swap(s_->items);
            s_->cv_room.notify_all();
        }
        s_.reset();
    }

    // The items come out through a reference rather than an optional: g++ 12 warns,
    // wrongly, about optionals of variants moved out this way.

    // Waits without limit; false once the channel is closed and empty.
    bool recv(T& out) {
        if (!s_) return false;
        std::unique_lock l(s_->m);
        s_->cv_items.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
        return take(out);
    }
    enum class Wait { Item, Timeout, Closed };
    // Waits up to `d`.
    Wait recv_for(std::chrono::steady_clock::duration d, T& out) {
        if (!s_) return Wait::Closed;
        std::unique_lock l(s_->m);
        if (!s_->cv_items.wait_for(l, d, [&] { return !s_->items.empty() || s_->senders == 0; })) return Wait::Timeout;
        return take(out) ? Wait::Item : Wait::Closed;
    }
    // Never waits.
    bool try_recv(T& out) {
        if (!s_) return false;
        std::lock_guard l(s_->m);
        return take(out);
    }

private:
    // Called with the lock held.
    bool take(T& out) {
        if (s_->items.empty()) return false;
        out = std::move(s_->items.front());
        s_->items.pop_front();
        s_->cv_room.notify_one();
        return true;
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace cvh::live::mpsc
