// The test servers as the Windows tests see them: each object is a TestServer or
// ConnectProxy run by the Linux host program (host_main.cpp), reached over a loopback
// connection whose port tests/windows/with_test_server.sh puts in CVH_TEST_SERVER_HOST.
// URLs name "localhost": Wine's certificate check refuses a name that is an IP address.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "test_server.hpp"
#include "test_server_wire.hpp"

namespace cvh::test {
namespace {

using nlohmann::json;

// Aborts instead of throwing: it is also reached from the destructors below, which cannot let an
// exception out. The abort skips stack unwinding, so no end_server or end_proxy request follows
// it.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "test server client: %s\n", what.c_str());
    std::abort();
}

// The one connection to the host, shared by the whole test process.
class Host {
public:
    // Connects on first use, and the language guarantees that threads racing here run the
    // constructor once. A process that makes no request therefore needs no CVH_TEST_SERVER_HOST.
    static Host& get() {
        static Host host;
        return host;
    }

    // One question and one answer, each a line of JSON. The lock spans both the sending and the
    // reading: answers carry no number that ties them to a question, so order alone pairs them.
    // dump() escapes newlines inside strings, so the one added here is the only one in the line.
    json ask(const json& q) {
        std::lock_guard l(mu_);
        const std::string line = q.dump() + "\n";
        // send may take only part of the line, so the loop goes on from what was accepted. The cap
        // of 1 << 20 bytes keeps each length within int.
        for (std::size_t done = 0; done < line.size();) {
            const int n = ::send(sock_, line.data() + done, static_cast<int>(std::min<std::size_t>(line.size() - done, 1 << 20)), 0);
            if (n <= 0) die("cannot reach the host");
            done += static_cast<std::size_t>(n);
        }
        // The buffer is searched before reading, and recv may split a line anywhere: an answer of
        // 10000 bytes needs at least three rounds of 4096.
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                json reply = json::parse(buffer_.substr(0, nl));
                // Drops the answer with its newline; bytes after it stay for the next call.
                buffer_.erase(0, nl + 1);
                if (reply.contains("error")) die(reply["error"].get<std::string>());
                return reply;
            }
            char piece[4096];
            int n = ::recv(sock_, piece, sizeof piece, 0);
            if (n <= 0) die("the host went away");
            buffer_.append(piece, static_cast<std::size_t>(n));
        }
    }

private:
    Host() {
        const char* port = std::getenv("CVH_TEST_SERVER_HOST");
        if (!port) die("CVH_TEST_SERVER_HOST is not set: run the test through tests/windows/with_test_server.sh");
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) die("WSAStartup failed");
        sock_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<u_short>(std::atoi(port)));
        // The socket is tested first, so connect never gets an invalid one.
        if (sock_ == INVALID_SOCKET || ::connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            die("cannot connect to the host");
    }

    std::mutex mu_;
    SOCKET sock_ = INVALID_SOCKET;
    std::string buffer_;
};

}  // namespace

// Gives code outside this file the same connection and lock, so its questions cannot mix with
// those asked here.
nlohmann::json ask_host(const nlohmann::json& question) { return Host::get().ask(question); }

struct TestServer::Impl {
    int id = 0;
    std::uint16_t port = 0;
    Mode mode = Mode::Tls;
    bool owned = true;  // ended by this object, not by another one of the host
};

// Returns only once the host has answered with the id that later requests name and the port that
// URLs use.
TestServer::TestServer(Mode mode, Cert cert) : impl_(std::make_unique<Impl>()) {
    impl_->mode = mode;
    json r = Host::get().ask({{"op", "server"},
                              {"mode", mode == Mode::Plain ? "plain" : "tls"},
                              {"cert", cert == Cert::WrongName ? "wrong_name" : cert == Cert::Expired ? "expired" : "good"}});
    impl_->id = r.at("id").get<int>();
    impl_->port = r.at("port").get<std::uint16_t>();
}

// Asks the host nothing: the server already runs there, and owned = false keeps the destructor
// from ending it.
TestServer::TestServer(Hosted hosted) : impl_(std::make_unique<Impl>()) {
    impl_->id = hosted.id;
    impl_->port = hosted.port;
    impl_->mode = hosted.mode;
    impl_->owned = false;
}

TestServer::~TestServer() {
    if (impl_->owned) Host::get().ask({{"op", "end_server"}, {"id", impl_->id}});
}

std::uint16_t TestServer::port() const { return impl_->port; }
std::string TestServer::origin() const {
    return std::string(impl_->mode == Mode::Tls ? "https" : "http") + "://localhost:" + std::to_string(impl_->port);
}
std::string TestServer::url(std::string_view path) const { return origin() + std::string(path); }

std::filesystem::path TestServer::ca_file() {
    // The host's file, through the drive that Wine maps to the Linux root.
    static const std::filesystem::path file = [] {
        // Asked once per process and then kept. "/tmp/ca.pem" becomes "Z:\tmp\ca.pem".
        std::string p = Host::get().ask({{"op", "ca_file"}}).at("path").get<std::string>();
        for (char& c : p)
            if (c == '/') c = '\\';
        return std::filesystem::path("Z:" + p);
    }();
    return file;
}

void TestServer::on(std::string path, Reply reply) { on(std::move(path), std::vector<Reply>{std::move(reply)}); }

void TestServer::on(std::string path, std::vector<Reply> sequence) {
    // Starts as an explicit array so that an empty sequence is sent as [] and not as null.
    json replies = json::array();
    for (const auto& r : sequence) replies.push_back(wire::to_json(r));
    Host::get().ask({{"op", "on"}, {"id", impl_->id}, {"path", path}, {"replies", replies}});
}

// A function cannot be sent over the connection, so the call ends the process at once.
void TestServer::handle(Handler) { die("handle() needs the server in the test's own process; not on Windows"); }

std::size_t TestServer::count(std::string_view path) const {
    return Host::get().ask({{"op", "count"}, {"id", impl_->id}, {"path", path}}).at("n").get<std::size_t>();
}

std::vector<RecordedRequest> TestServer::requests(std::string_view path) const {
    std::vector<RecordedRequest> out;
    // Kept in a named variable because the loop walks a reference into it; a temporary would be
    // gone before the first step.
    const json answer = Host::get().ask({{"op", "requests"}, {"id", impl_->id}, {"path", path}});
    for (const auto& r : answer.at("requests")) out.push_back(wire::request_from_json(r));
    return out;
}

std::size_t TestServer::connections() const {
    return Host::get().ask({{"op", "connections"}, {"id", impl_->id}}).at("n").get<std::size_t>();
}

struct ConnectProxy::Impl {
    int id = 0;
    std::uint16_t port = 0;
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
    json r = Host::get().ask({{"op", "proxy"}});
    impl_->id = r.at("id").get<int>();
    impl_->port = r.at("port").get<std::uint16_t>();
}
// Unlike a TestServer, a proxy has no hosted form, so its destructor always ends it.
ConnectProxy::~ConnectProxy() { Host::get().ask({{"op", "end_proxy"}, {"id", impl_->id}}); }
std::uint16_t ConnectProxy::port() const { return impl_->port; }
std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::vector<std::string> ConnectProxy::targets() const {
    return Host::get().ask({{"op", "targets"}, {"id", impl_->id}}).at("targets").get<std::vector<std::string>>();
}

// Nothing here holds the port afterwards, so another program may take it before the test uses it.
std::uint16_t closed_port() { return Host::get().ask({{"op", "closed_port"}}).at("port").get<std::uint16_t>(); }

}  // namespace cvh::test
