#include "live/link_socket.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace cvh::live {
namespace {

using namespace std::chrono_literals;

// The game's side: a plain blocking connect to the link's port.
LinkSocket connect_to(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
#if defined(_WIN32)
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return static_cast<LinkSocket>(s);
#else
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(s, 0);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
#endif
}

// Accepts on the non-blocking listener, waiting for the connection to arrive.
LinkSocket accept_from(LinkSocket listener) {
    for (;;) {
        auto got = accept_link_socket(listener);
        EXPECT_TRUE(got) << launch_error_text(got.error());
        if (!got) return LinkSocket{};
        if (*got) return **got;
        std::this_thread::sleep_for(1ms);
    }
}

std::span<const std::uint8_t> bytes_of(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

struct Pair {
    LoopbackListener listener;
    LinkSocket ours{}, theirs{};
    Pair() {
        auto l = open_loopback_listener();
        EXPECT_TRUE(l) << launch_error_text(l.error());
        listener = *l;
        EXPECT_NE(listener.port, 0);
        EXPECT_TRUE(*accept_link_socket(listener.socket) == std::nullopt) << "a connection before any connect";
        theirs = connect_to(listener.port);
        ours = accept_from(listener.socket);
    }
    ~Pair() {
        close_socket(ours);
        close_socket(theirs);
        close_socket(listener.socket);
    }
};

TEST(LinkSocket, BytesBothWaysAndTheEndOfTheStream) {
    Pair p;
    ASSERT_TRUE(send_all(p.theirs, bytes_of("hello")));
    std::uint8_t buf[16];
    auto ready = wait_readable(p.ours, 5s);
    ASSERT_TRUE(ready && *ready);
    std::size_t got = 0;
    while (got < 5) {
        auto n = recv_some(p.ours, std::span(buf).subspan(got));
        ASSERT_TRUE(n && *n > 0);
        got += *n;
    }
    EXPECT_EQ(std::string(buf, buf + 5), "hello");
    ASSERT_TRUE(send_all(p.ours, bytes_of("back")));
    shut_down_socket(p.theirs);
    // Nothing more will come: the end reads as 0 bytes.
    std::size_t total = 0;
    for (;;) {
        auto n = recv_some(p.ours, buf);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        total += *n;
    }
    EXPECT_EQ(total, 0u);
}

TEST(LinkSocket, AWaitWithNothingToReadEndsAfterItsTime) {
    Pair p;
    auto ready = wait_readable(p.ours, 20ms);
    ASSERT_TRUE(ready);
    EXPECT_FALSE(*ready);
}

// The link stops its sessions by shutting their sockets down from another thread: a
// reader blocked on the socket (or on its duplicate) must wake.
TEST(LinkSocket, ShuttingDownWakesABlockedReaderOfTheSocketAndOfItsDuplicate) {
    for (bool through_duplicate : {false, true}) {
        Pair p;
        auto dup = duplicate_socket(p.ours);
        ASSERT_TRUE(dup);
        auto reader = std::async(std::launch::async, [&] {
            std::uint8_t buf[4];
            return recv_some(p.ours, buf);
        });
        // The reader is blocked (nothing is sent); the shutdown alone must end its call.
        EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
        shut_down_socket(through_duplicate ? *dup : p.ours);
        ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "the reader stayed blocked";
        auto n = reader.get();
        EXPECT_TRUE(!n || *n == 0);
        // Later waits and writes on either socket see the shutdown too.
        for (LinkSocket s : {p.ours, *dup}) {
            auto ready = wait_readable(s, 10s);
            ASSERT_TRUE(ready);
            EXPECT_TRUE(*ready) << "a wait on a shut down connection ran out its time";
        }
        EXPECT_FALSE(send_all(p.ours, bytes_of("late")));
        close_socket(*dup);
    }
}

// A game that stops reading fills the connection's buffers, and the link's writer stays
// in its send; the link's stop shuts the socket down, and that must end the send too.
TEST(LinkSocket, ShuttingDownEndsASendThePeerNeverReads) {
    for (bool through_duplicate : {false, true}) {
        Pair p;
        auto dup = duplicate_socket(p.ours);
        ASSERT_TRUE(dup);
        // Far more than any loopback connection buffers.
        const std::vector<std::uint8_t> flood(64 << 20, 0x5a);
        auto sender = std::async(std::launch::async, [&] { return send_all(*dup, flood); });
        EXPECT_EQ(sender.wait_for(100ms), std::future_status::timeout) << "the send was not held up";
        shut_down_socket(through_duplicate ? *dup : p.ours);
        const bool ended = sender.wait_for(10s) == std::future_status::ready;
        if (!ended) {
            // The peer's close resets the connection and lets the sender go, so that the
            // test fails instead of hanging.
            close_socket(p.theirs);
            p.theirs = static_cast<LinkSocket>(-1);
        }
        EXPECT_TRUE(ended) << "the sender stayed blocked";
        EXPECT_FALSE(sender.get());
        close_socket(*dup);
    }
}

TEST(LinkSocket, ADuplicateClosesOnItsOwn) {
    Pair p;
    auto dup = duplicate_socket(p.ours);
    ASSERT_TRUE(dup);
    close_socket(*dup);
    ASSERT_TRUE(send_all(p.ours, bytes_of("still")));
    std::uint8_t buf[8];
    auto n = recv_some(p.theirs, buf);
    ASSERT_TRUE(n);
    EXPECT_GT(*n, 0u);
}

}  // namespace
}  // namespace cvh::live
