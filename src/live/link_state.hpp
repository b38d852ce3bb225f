#pragma once
// What one running link shares among its threads, so that its owner can end it at once
// and wait for all of it: the threads the link started (sessions, writers, stoppers and
// the link's own two), every socket it holds open (so a stop can shut each one down and
// wake whatever read, write or accept waits on it), the slot of the current session and
// the connections still in their handshake.

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/stop.hpp"
#include "live/link.hpp"

namespace cvh::live {

struct LiveHooks;

// Threads that are joined by whoever calls join_all(). A thread that has finished is
// joined the next time one is started, so a long session does not pile them up.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join_all(); }

    // Starts `body` on a thread named `name`; false when the system refuses (nothing runs).
    bool spawn(const char* name, std::function<void()> body);
    // Joins every thread of the group, those that the group's threads start meanwhile
    // included; returns once none is left.
    void join_all();
    // Threads started and not yet joined.
    std::size_t size() const;

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    mutable std::mutex m_;
    std::list<Entry> threads_;
};

// The sockets a link holds open. Once shut_down_all() has run, a socket added later is
// shut down at once, so a connection that races the stop cannot be missed.
class LinkSockets {
public:
    void add(LinkSocket fd);
    // Forgets the socket and closes it; the only way a link closes a socket it added, so a
    // stop never shuts down a number the system has handed out again.
    void close(LinkSocket fd);
    void shut_down_all();

private:
    std::mutex m_;
    std::vector<LinkSocket> fds_;
    bool stopping_ = false;
};

// The connections that have not proved the key yet, oldest first. Only so many are held:
// when one more comes, the oldest is shut down to make room (its handshake then fails
// at once), so idle or slow local peers can never keep the game's mod off the link.
class PendingHandshakes {
public:
    explicit PendingHandshakes(std::size_t limit) : limit_(limit) {}
    // Enters `fd`, first shutting down the oldest ones beyond the limit.
    void enter(LinkSocket fd);
    // Takes `fd` out, before its socket is closed; false when it was shut down to make room.
    // Once out, nothing here touches it again.
    bool leave(LinkSocket fd);

private:
    std::mutex m_;
    std::deque<LinkSocket> fds_;
    std::size_t limit_;
};

struct LinkState {
    LinkState(Context c, std::shared_ptr<const LiveHooks> h) : ctx(std::move(c)), hooks(std::move(h)) {}

    // The play session's stop or the owner's: either ends the link.
    bool stopping() const { return own.stop_requested() || ctx.stop.stop_requested(); }
    // Asks every thread of the link to end: the flag their waits wake on, and every
    // socket shut down so blocked reads, writes and accepts return.
    void stop() {
        own.request_stop();
        sockets.shut_down_all();
        slot.replace(std::nullopt);
    }

    Context ctx;  // the play session's context; ctx.stop is the session's stop flag
    std::shared_ptr<const LiveHooks> hooks;
    StopSource own;
    // The session's stop asks for the link's own at once, so every wait of the link sleeps
    // on `own` alone and still wakes at either.
    StopCallback follows_session{ctx.stop, [this] { own.request_stop(); }};
    LinkSockets sockets;
    ConnectionSlot slot;
    PendingHandshakes pending{max_pending_handshakes};
    ThreadGroup threads;          // last: joined (if still needed) before the rest goes
};

}  // namespace cvh::live
