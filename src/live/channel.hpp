#pragma once
// A bounded first-in first-out channel between two live threads (the session and its
// cast thread, a watch's fetcher and its player). Senders either wait for room or give up
// at once; the receiver waits with a time limit. Either side can close it: once the
// sending side is closed the receiver takes what is left and then sees it closed; once
// the receiving side is closed every send fails at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace cvh::live {

enum class ChannelResult { Item, Timeout, Closed };
enum class SendResult { Sent, Full, Closed };

template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}

    // Waits for room; false when the receiver has gone (the item is dropped).
    bool send(T item) {
        std::unique_lock lock(m_);
        room_.wait(lock, [&] { return receiver_closed_ || items_.size() < capacity_; });
        if (receiver_closed_) return false;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }

    // Never waits.
    SendResult try_send(T item) {
        std::lock_guard lock(m_);
        if (receiver_closed_ || sender_closed_) return SendResult::Closed;
        if (items_.size() >= capacity_) return SendResult::Full;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return SendResult::Sent;
    }

    // Waits up to `timeout` for an item.
    ChannelResult receive_for(std::chrono::steady_clock::duration timeout, T& out) {
        std::unique_lock lock(m_);
        ready_.wait_for(lock, timeout, [&] { return !items_.empty() || sender_closed_; });
        return take(out);
    }

    // Never waits: an item, Timeout when none is waiting, or Closed.
    ChannelResult try_receive(T& out) {
        std::lock_guard lock(m_);
        return take(out);
    }

    // The sending side is done (every sender gone).
    void close_sender() {
        std::lock_guard lock(m_);
        sender_closed_ = true;
        ready_.notify_all();
    }

    // The receiver has gone: what is queued is dropped and senders stop waiting.
    void close_receiver() {
        std::lock_guard lock(m_);
        receiver_closed_ = true;
        items_.clear();
        room_.notify_all();
    }

private:
    ChannelResult take(T& out) {
        if (!items_.empty()) {
            out = std::move(items_.front());
            items_.pop_front();
            room_.notify_one();
            return ChannelResult::Item;
        }
        return sender_closed_ ? ChannelResult::Closed : ChannelResult::Timeout;
    }

    std::mutex m_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

}  // namespace cvh::live
