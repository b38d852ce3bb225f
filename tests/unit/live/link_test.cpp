#include "live/link.hpp"


#include <chrono>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link_client.hpp"
#include "live/link_session.hpp"
#include "live/link_state.hpp"
#include "live_fixture.hpp"

namespace cvh::live {
namespace {

using namespace std::chrono_literals;
using testing::LiveHome;

std::string header(std::uint8_t kind, std::uint32_t n) {
    std::string h(1, static_cast<char>(kind));
    for (int s = 24; s >= 0; s -= 8) h += static_cast<char>((n >> s) & 0xff);
    return h;
}

// A reader over a fixed buffer that counts what was asked of it.
struct BufferSource {
    std::string data;
    std::size_t pos = 0;
    ReadExact reader() {
        return [this](std::span<std::uint8_t> out) -> Status {
            if (data.size() - pos < out.size()) return fail(user_message_error("end of stream"));
            std::memcpy(out.data(), data.data() + pos, out.size());
            pos += out.size();
            return {};
        };
    }
};

TEST(LinkFrames, PayloadAtTheLimitIsReadAndOnePastIsRefusedAfterTheHeader) {
    BufferSource at{header(3, max_frame_payload) + std::string(max_frame_payload, 'x')};
    auto f = read_frame(at.reader());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, 3);
    EXPECT_EQ(f->payload.size(), max_frame_payload);

    BufferSource past{header(3, max_frame_payload + 1) + std::string(64, 'x')};
    auto g = read_frame(past.reader());
    ASSERT_FALSE(g.has_value());
    EXPECT_NE(launch_error_text(g.error()).find("message too large"), std::string::npos);
    EXPECT_EQ(past.pos, 5u);

    BufferSource empty{header(5, 0)};
    auto e = read_frame(empty.reader());
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->payload.empty());
}

TEST(LinkFrames, AFrameThatEndsBeforeItsLengthFails) {
    BufferSource cut{header(4, 10) + "abc"};
    EXPECT_FALSE(read_frame(cut.reader()).has_value());

    std::string bytes = header(4, 10) + "abc";
    auto p = parse_frame(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->has_value());
}

TEST(LinkFrames, MakeFrameAndShortStrings) {
    auto f = make_frame(68, std::string_view("a=b"));
    EXPECT_EQ(std::string(f.begin(), f.end()), header(68, 3) + "a=b");

    Bytes s;
    put_short_string(s, std::string(300, 'k'));
    EXPECT_EQ(s.size(), 256u);
    EXPECT_EQ(s[0], 255);

    struct Case {
        std::string bytes;
        std::optional<std::string> text;
    } cases[] = {
        {std::string(1, '\0'), ""},
        {"\x03" "abc", "abc"},
        {"\x04" "abc", std::nullopt},          // fewer bytes than announced
        {"", std::nullopt},                    // no length byte
        {"\x02\xc3\x28", std::nullopt},        // not UTF-8
        {"\x02\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        ByteCursor cur(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
        EXPECT_EQ(read_short_string(cur), c.text) << c.bytes.size();
        if (!c.text) {
            EXPECT_EQ(cur.position(), 0u);
        }
    }
}

// Random bytes through the frame reader and every payload reader of the session: nothing
// may read past what is there. A few seconds here; set CVH_FUZZ_SECONDS for longer runs.
TEST(LinkFrames, RandomInputNeverReadsPastTheBuffer) {
    auto seconds = std::chrono::seconds(2);
    if (const char* s = std::getenv("CVH_FUZZ_SECONDS")) seconds = std::chrono::seconds(std::atoi(s));
    std::mt19937_64 rng(12345);
    auto until = std::chrono::steady_clock::now() + seconds;
    std::size_t runs = 0;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<std::uint8_t> buf(rng() % 300);
        for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
        // Headers that are nearly right are the interesting ones.
        if (buf.size() >= 5 && rng() % 2) {
            std::uint32_t n = static_cast<std::uint32_t>(buf.size() - 5 + (rng() % 5) - 2);
            for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
        }
        std::span<const std::uint8_t> rest(buf);
        while (true) {
            auto p = parse_frame(rest, 256);
            if (!p || !*p) break;
            ByteCursor c((*p)->frame.payload);
            (void)c.short_string();
            (void)c.u16_be();
            (void)c.u32_be();
            (void)c.take(rng() % 64);
            (void)c.short_string();
            rest = rest.subspan((*p)->consumed);
        }
        BufferSource src{std::string(buf.begin(), buf.end())};
        (void)read_frame(src.reader(), 256);
        EXPECT_LE(src.pos, src.data.size());
        ++runs;
    }
    EXPECT_GT(runs, 0u);
}

TEST(LinkQueue, ANinthFrameIsDroppedWithoutWaiting) {
    auto [tx, rx] = make_link_queue();
    for (int i = 0; i < 9; ++i) tx.send(make_frame(68, std::string_view(std::to_string(i))));
    Bytes f;
    int n = 0;
    while (rx.try_recv(f)) ++n;
    EXPECT_EQ(n, 8);
    rx.close();
    tx.send(make_frame(68, std::string_view("after")));  // discarded, returns at once
}

TEST(LinkKey, KeyAndFileText) {
    auto a = make_link_key();
    auto b = make_link_key();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(is_stream_id(a));  // 32 lower-case hex digits
    EXPECT_EQ(link_file_text(51234, "00ab"), "port=51234\r\nkey=00ab\r\n");
}

TEST(LinkThreads, JoinAllWaitsForThreadsStartedWhileItWaits) {
    ThreadGroup group;
    std::atomic<int> done{0};
    ASSERT_TRUE(group.spawn("live-test", [&] {
        std::this_thread::sleep_for(20ms);
        // Started by a thread of the group after join_all has begun.
        EXPECT_TRUE(group.spawn("live-test", [&] {
            std::this_thread::sleep_for(20ms);
            ++done;
        }));
        ++done;
    }));
    group.join_all();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(group.size(), 0u);
}

// The link as the game sees it.
struct RunningLink {
    LiveHome home;
    LiveLink link;
    std::uint16_t port = 0;
    test::LinkFile file;

    explicit RunningLink(std::shared_ptr<const LiveHooks> hooks = std::make_shared<LiveHooks>(),
                         std::chrono::milliseconds handshake = 2s) {
        auto ctx = home.context();
        ctx.timings.link_handshake_timeout = handshake;
        ctx.environment.live_relay_url = "https://relay.test";
        link = start_live_link(ctx, std::move(hooks));
        EXPECT_TRUE(link.port().has_value());
        port = link.port().value_or(0);
        auto f = test::read_link_file(link_file_path(home.home.folders()));
        EXPECT_TRUE(f.has_value());
        if (f) file = *f;
    }
    std::optional<test::LinkClient> client() { return test::LinkClient::connect(port); }
};

// The threads of this process whose names begin with "live-" (every thread the live code
// starts is named so).
#if defined(_WIN32)
std::size_t live_threads() {
    // GetThreadDescription came with Windows 10 1607, as the naming did.
    using describe_fn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto describe = reinterpret_cast<describe_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    EXPECT_TRUE(describe) << "no GetThreadDescription";
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
    if (!describe || snapshot == INVALID_HANDLE_VALUE) return 0;
    std::size_t n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (!thread) continue;  // it ended since the snapshot
        PWSTR name = nullptr;
        if (SUCCEEDED(describe(thread, &name)) && name) {
            if (std::wstring_view(name).starts_with(L"live-")) ++n;
            LocalFree(name);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return n;
}
#else
std::size_t live_threads() {
    std::size_t n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("live-")) ++n;
    }
    return n;
}
#endif
// A joined thread can linger in the listing for a moment after its join.
std::size_t live_threads_after_join() {
    for (int i = 0; i < 200 && live_threads() != 0; ++i) std::this_thread::sleep_for(10ms);
    return live_threads();
}

// The session's stop alone ends the link: its session is shut down, the file goes and,
// once joined, no thread of the link is left.
void expect_session_stop_ends_the_link(const StopSource& stop, test::LinkClient& c, const std::filesystem::path& file,
                                       LiveLink& link) {
    stop.request_stop();
    EXPECT_TRUE(c.closed_within(20s));
    for (int i = 0; i < 2000 && std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(file));
    link.stop_and_join();
    EXPECT_EQ(live_threads_after_join(), 0u);
}

TEST(Link, FileAnnouncesPortAndKeyAndGoesAtTheSessionStop) {
    LiveHome home;
    auto file = link_file_path(home.home.folders());
    std::filesystem::create_directories(file.parent_path());
    cvh::testing::write_text(file, "port=1\r\nkey=old\r\n");
    StopSource stop;
    auto ctx = home.context();
    ctx.stop = stop.token();
    auto link = start_live_link(ctx, std::make_shared<LiveHooks>());
    auto port = link.port();
    ASSERT_TRUE(port);
    auto text = cvh::testing::read_text(file);
    auto parsed = test::read_link_file(file);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->port, *port);
    EXPECT_EQ(text, link_file_text(*port, parsed->key));
    EXPECT_TRUE(is_stream_id(parsed->key));
    EXPECT_NE(home.log().find(fmt::format("link on 127.0.0.1:{}", *port)), std::string::npos);
    EXPECT_EQ(home.log().find(parsed->key), std::string::npos);  // the key is never logged

    auto c = test::LinkClient::connect(*port);
    ASSERT_TRUE(c && c->hello(parsed->key));
    expect_session_stop_ends_the_link(stop, *c, file, link);
}

// An idle link sleeps until something happens: a connection is taken at once and the
// session's stop ends the listener and removes the file at once, with an accept poll far
// longer than the test could wait. (The Windows listener still looks every link_accept_poll.)
TEST(Link, AnIdleLinkWakesForAConnectionAndForTheSessionStop) {
#if defined(_WIN32)
    GTEST_SKIP() << "the listener polls here";
#endif
    LiveHome home;
    StopSource stop;
    auto ctx = home.context();
    ctx.timings.link_accept_poll = 24h;
    ctx.stop = stop.token();
    auto link = start_live_link(ctx, std::make_shared<LiveHooks>());
    ASSERT_TRUE(link.port());
    const auto file = link_file_path(home.home.folders());
    auto key = test::read_link_file(file).value_or(test::LinkFile{}).key;
    // The connection comes while the listener waits, where a polling one would miss it.
    std::this_thread::sleep_for(50ms);

    auto c = test::LinkClient::connect(*link.port());
    ASSERT_TRUE(c && c->hello(key));
    expect_session_stop_ends_the_link(stop, *c, file, link);
}

// Letting the handle go ends a link whose session stop was never set: a session in its
// handshake, one whose game reads nothing while a watch floods its writer, a cast waiting
// for its stop. Every thread is joined before the handle's end returns.
TEST(Link, LettingTheLinkGoEndsEverySessionAndJoinsItsThreads) {
    std::atomic<int> running{0}, ended{0};
    auto hooks = std::make_shared<LiveHooks>();
    hooks->run_cast = [&](const Context&, LinkSender, std::shared_ptr<Channel<CastInput>> input, std::string,
                          std::string, std::string, BusyCounter, std::uint16_t) {
        ++running;
        CastInput in;
        while (input->receive_for(10s, in) != ChannelResult::Closed && !std::holds_alternative<CastStop>(in)) {
        }
        input->close_receiver();
        std::this_thread::sleep_for(50ms);  // its last segment and upload
        ++ended;
    };
    hooks->run_watch = [&](const Context&, LinkSender sender, std::string, std::string, StopToken stop,
                           FinishedFlag finished) {
        ++running;
        while (!stop.stop_requested()) {
            sender.send(make_frame(66, Bytes(1 << 20)));
            stop.wait_for(1ms);
        }
        ++ended;
        finished->store(true);
    };
    LiveHome home;
    auto file = link_file_path(home.home.folders());
    auto ctx = home.context();
    ctx.environment.live_relay_url = "https://relay.test";
    auto link = start_live_link(ctx, hooks);
    ASSERT_TRUE(link);
    auto key = test::read_link_file(file).value_or(test::LinkFile{}).key;

    auto busy = test::LinkClient::connect(*link.port());
    ASSERT_TRUE(busy && busy->hello(key));
    ASSERT_TRUE(busy->cast_start(30, "v1." + std::string(32, 'c') + ".1." + std::string(64, 't')));
    ASSERT_TRUE(busy->watch_start(std::string(32, 'd')));
    for (int i = 0; i < 2000 && running < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(running, 2);
    auto silent = test::LinkClient::connect(*link.port());
    ASSERT_TRUE(silent);
    EXPECT_GE(live_threads(), 6u);  // link, file, session, writer, cast, watch

    link.stop_and_join();
    EXPECT_EQ(ended, 2);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(live_threads_after_join(), 0u);
    EXPECT_TRUE(busy->closed_within(5s));
    EXPECT_TRUE(silent->closed_within(5s));
    link.stop_and_join();  // a second time does nothing
    EXPECT_FALSE(link);
}

TEST(Link, HelloGetsTheReplyAndThenTheRelayText) {
    RunningLink link;
    auto c = link.client();
    ASSERT_TRUE(c);
    // Bytes after the two extra ones are ignored.
    ASSERT_TRUE(c->send(1, test::short_string(link.file.key) + std::string("\0\0zz", 4)));
    auto reply = c->read(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, 65);
    EXPECT_EQ(reply->payload, std::string("\0\1", 2));
    EXPECT_EQ(c->read_text(5s), "link.relay=https://relay.test");
}

TEST(Link, WrongKeyOrMalformedHelloIsDroppedAndLeavesTheCurrentSession) {
    RunningLink link;
    auto first = link.client();
    ASSERT_TRUE(first && first->hello(link.file.key));
    ASSERT_TRUE(first->read_text(5s));

    std::string wrong = link.file.key;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    struct Case {
        const char* what;
        std::string frame;
        bool logged;
    } cases[] = {
        {"wrong key", header(1, 35) + test::short_string(wrong) + std::string(2, '\0'), true},
        {"key too short", header(1, 34) + test::short_string(link.file.key.substr(1)) + std::string(2, '\0'), true},
        {"no extra bytes", header(1, 33) + test::short_string(link.file.key), false},
        {"not a hello", header(2, 35) + test::short_string(link.file.key) + std::string(2, '\0'), false},
        {"hello too large", header(1, 4096) + std::string(4096, 'x'), false},
    };
    for (const auto& c : cases) {
        auto before = link.home.log();
        auto other = link.client();
        ASSERT_TRUE(other);
        other->send_raw(c.frame);
        EXPECT_TRUE(other->closed_within(5s)) << c.what;
        auto added = link.home.log().substr(before.size());
        EXPECT_EQ(added.find("a local connection gave the wrong key") != std::string::npos, c.logged) << c.what;
    }
    EXPECT_EQ(link.home.log().find(link.file.key), std::string::npos);
    // The first session is still served.
    EXPECT_TRUE(first->cast_start(30, "v1.bad"));
    EXPECT_EQ(first->read_text(5s), "cast.error=bad token");
}

TEST(Link, SilentConnectionsAreDroppedAtTheHandshakeTime) {
    RunningLink link(std::make_shared<LiveHooks>(), 300ms);
    std::vector<test::LinkClient> silent;
    for (std::size_t i = 0; i < max_pending_handshakes; ++i) silent.push_back(*link.client());
    for (auto& s : silent) EXPECT_TRUE(s.closed_within(5s));
    auto real = link.client();
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->hello(link.file.key));
}

// A few connections at once, as ordinary use opens them, push none of them out: a silent
// one waits for its own handshake time (the test above: then it is dropped).
TEST(Link, ASilentClientAmongSixIsHeldForItsHandshakeTime) {
    RunningLink link(std::make_shared<LiveHooks>(), 60s);  // so only making room would close them
    std::vector<test::LinkClient> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(*link.client());
    // Accepted after the five, so by its answer every one of them has been let in.
    auto mod = link.client();
    ASSERT_TRUE(mod && mod->hello(link.file.key));
    for (std::size_t i = 0; i < silent.size(); ++i) EXPECT_FALSE(silent[i].readable(0ms)) << i << " was pushed out";
}

// Idle local connections never keep the game's mod out: each newcomer pushes the oldest
// unproved one out, and a session that has proved the key is never the one pushed.
TEST(Link, IdleConnectionsMakeRoomForTheModOldestFirst) {
    RunningLink link(std::make_shared<LiveHooks>(), 60s);  // so only making room closes them
    std::vector<test::LinkClient> idle;
    for (std::size_t i = 0; i < max_pending_handshakes + 2; ++i) idle.push_back(*link.client());
    auto mod = link.client();
    ASSERT_TRUE(mod);
    ASSERT_TRUE(mod->hello(link.file.key));
    EXPECT_EQ(mod->read_text(5s), "link.relay=https://relay.test");
    // The two beyond the limit and the mod each pushed out the oldest then waiting.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(idle[i].closed_within(5s)) << i;

    // A new crowd pushes out the rest, but not the mod's session.
    for (std::size_t i = 0; i < max_pending_handshakes + 1; ++i) idle.push_back(*link.client());
    for (std::size_t i = 3; i < max_pending_handshakes + 2; ++i) EXPECT_TRUE(idle[i].closed_within(5s)) << i;
    EXPECT_TRUE(mod->cast_start(30, "v1.bad"));
    EXPECT_EQ(mod->read_text(5s), "cast.error=bad token");
}

TEST(Link, ANewerSessionReplacesTheOlderOne) {
    RunningLink link;
    auto first = link.client();
    ASSERT_TRUE(first && first->hello(link.file.key));
    auto second = link.client();
    ASSERT_TRUE(second && second->hello(link.file.key));
    EXPECT_TRUE(first->closed_within(5s));
    EXPECT_TRUE(second->read_text(5s));
    EXPECT_FALSE(second->closed_within(100ms));
}

}  // namespace
}  // namespace cvh::live
