// The test servers for the Windows tests, as a Linux program (Wine runs the tests, and
// the servers stay the ones the Linux tests use). Listens for its client on a port of
// 127.0.0.1, prints that port on its standard output (then closes it) and serves until it
// is ended. See test_server_wire.hpp for what it understands.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "content_support.hpp"
#include "loopback_relay.hpp"
#include "steam_fixtures.hpp"
#include "test_server.hpp"
#include "test_server_wire.hpp"

namespace {

using cvh::test::ConnectProxy;
using cvh::test::LoopbackRelay;
using cvh::test::TestServer;
using nlohmann::json;
namespace wire = cvh::test::wire;
namespace fixtures = cvh::content::testing;

// One picture of ffmpeg's test pattern, made as the content tests make it on Linux; only
// the colour forms and kinds they use.
json make_image(const json& q) {
    const int w = q.at("width").get<int>(), h = q.at("height").get<int>();
    const std::string pix_fmt = q.at("pix_fmt").get<std::string>(), ext = q.at("ext").get<std::string>();
    static const std::set<std::string> forms = {"rgb24", "rgba", "gray", "pal8", "yuvj420p"};
    if (w <= 0 || h <= 0 || w > 8192 || h > 8192 || !forms.contains(pix_fmt) || (ext != "png" && ext != "jpg"))
        return {{"error", "image: unsupported picture"}};
    const std::string bytes = fixtures::make_image(w, h, pix_fmt, ext);
    if (bytes.empty()) return {{"error", "image: ffmpeg failed"}};
    return {{"bytes", wire::to_hex(bytes)}};
}

std::mutex mu;
std::map<int, std::unique_ptr<TestServer>> servers;
std::map<int, std::unique_ptr<ConnectProxy>> proxies;
// A relay's number names its server as well, for the server's questions.
std::map<int, std::unique_ptr<LoopbackRelay>> relays;
int next_id = 1;

TestServer& server(const json& q) {
    const int id = q.at("id").get<int>();
    if (auto r = relays.find(id); r != relays.end()) return r->second->server();
    return *servers.at(id);
}
LoopbackRelay& relay(const json& q) { return *relays.at(q.at("id").get<int>()); }

// Takes the object out of its map, so that it ends (its server stops) outside the lock.
template <class T>
std::unique_ptr<T> take(std::map<int, std::unique_ptr<T>>& from, const json& q) {
    std::lock_guard l(mu);
    auto it = from.find(q.at("id").get<int>());
    if (it == from.end()) return nullptr;
    auto gone = std::move(it->second);
    from.erase(it);
    return gone;
}

// Debian's minisign, for the update tests' releases: a key pair made at run time, and
// signatures under it. Each call works in a temporary folder of its own, removed after;
// the secret key travels to the test and back as text.
bool run_minisign(std::vector<std::string> args) {
    return fixtures::run(CVH_MINISIGN, std::move(args));
}

void write_whole(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::optional<json> answer_minisign(const std::string& op, const json& q) {
    if (op != "minisign_key" && op != "minisign_sign") return std::nullopt;
    char tmpl[] = "/tmp/cvh-host-minisign-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return json{{"error", "minisign: no temporary folder"}};
    const std::filesystem::path dir = tmpl;
    const std::string pub = dir / "key.pub", sec = dir / "key.sec", file = dir / "file", sig = dir / "file.minisig";
    json out;
    if (op == "minisign_key") {
        out = run_minisign({"-G", "-W", "-p", pub, "-s", sec})
                  ? json{{"public", fixtures::read_bytes(pub)}, {"secret", fixtures::read_bytes(sec)}}
                  : json{{"error", "minisign -G failed"}};
    } else {
        // The file to sign: its bytes, or a Linux path (a large package need not travel).
        write_whole(sec, q.at("secret").get<std::string>());
        const std::string message = q.contains("path") ? q.at("path").get<std::string>() : file;
        if (!q.contains("path")) write_whole(file, wire::from_hex(q.at("bytes").get<std::string>()));
        out = run_minisign({"-S", "-s", sec, "-m", message, "-x", sig, "-t", q.at("comment").get<std::string>()})
                  ? json{{"signature", fixtures::read_bytes(sig)}}
                  : json{{"error", "minisign -S failed"}};
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return out;
}

// The relay's own questions: its streams as the test sets them up and as the relay saw them.
std::optional<json> answer_relay(const std::string& op, const json& q) {
    if (op == "relay") {
        auto r = std::make_unique<LoopbackRelay>(q.at("mode").get<std::string>() == "plain" ? TestServer::Mode::Plain
                                                                                         : TestServer::Mode::Tls,
                                                 q.at("seg_ms").get<std::uint64_t>());
        const auto port = r->server().port();
        std::lock_guard l(mu);
        relays[next_id] = std::move(r);
        return json{{"id", next_id++}, {"port", port}};
    }
    if (op == "end_relay") {
        take(relays, q);
        return json::object();
    }
    if (!op.starts_with("relay_")) return std::nullopt;
    std::lock_guard l(mu);
    LoopbackRelay& r = relay(q);
    if (op == "relay_token") {
        r.accept_token(q.at("token").get<std::string>());
        return json::object();
    }
    const std::string stream = q.at("stream").get<std::string>();
    if (op == "relay_publish") {
        r.publish(stream, q.at("seq").get<std::uint32_t>(), wire::from_hex(q.at("bytes").get<std::string>()));
        return json::object();
    }
    if (op == "relay_end") {
        r.end(stream);
        return json::object();
    }
    if (op == "relay_segment") {
        auto seg = r.segment(stream, q.at("seq").get<std::uint32_t>());
        return seg ? json{{"bytes", wire::to_hex(*seg)}} : json::object();
    }
    if (op == "relay_uploads") return json{{"seqs", r.uploads(stream)}};
    if (op == "relay_ended") return json{{"ended", r.ended(stream)}};
    if (op == "relay_end_requests") return json{{"n", r.end_requests(stream)}};
    return std::nullopt;
}

json answer(const json& q) {
    const std::string op = q.at("op").get<std::string>();
    if (op == "server") {
        const std::string mode = q.at("mode").get<std::string>();
        const std::string cert = q.value("cert", "good");
        auto s = std::make_unique<TestServer>(mode == "plain" ? TestServer::Mode::Plain : TestServer::Mode::Tls,
                                              cert == "wrong_name" ? TestServer::Cert::WrongName
                                              : cert == "expired"  ? TestServer::Cert::Expired
                                                                   : TestServer::Cert::Good);
        const auto port = s->port();
        std::lock_guard l(mu);
        servers[next_id] = std::move(s);
        return {{"id", next_id++}, {"port", port}};
    }
    if (op == "on") {
        std::vector<cvh::test::Reply> replies;
        for (const auto& r : q.at("replies")) replies.push_back(wire::reply_from_json(r));
        std::lock_guard l(mu);
        server(q).on(q.at("path").get<std::string>(), std::move(replies));
        return json::object();
    }
    if (op == "count") {
        std::lock_guard l(mu);
        return {{"n", server(q).count(q.at("path").get<std::string>())}};
    }
    if (op == "requests") {
        std::lock_guard l(mu);
        json list = json::array();
        for (const auto& r : server(q).requests(q.at("path").get<std::string>())) list.push_back(wire::to_json(r));
        return {{"requests", list}};
    }
    if (op == "connections") {
        std::lock_guard l(mu);
        return {{"n", server(q).connections()}};
    }
    if (op == "end_server") {
        take(servers, q);
        return json::object();
    }
    if (op == "proxy") {
        auto p = std::make_unique<ConnectProxy>();
        const auto port = p->port();
        std::lock_guard l(mu);
        proxies[next_id] = std::move(p);
        return {{"id", next_id++}, {"port", port}};
    }
    if (op == "targets") {
        std::lock_guard l(mu);
        return {{"targets", proxies.at(q.at("id").get<int>())->targets()}};
    }
    if (op == "end_proxy") {
        take(proxies, q);
        return json::object();
    }
    if (op == "sqlite3") {
        try {
            return {{"status", 0}, {"output", cvh::testing::sqlite3_cli(q.at("db").get<std::string>(),
                                                                        q.at("sql").get<std::string>())}};
        } catch (const std::exception& e) {
            return {{"status", 1}, {"output", e.what()}};
        }
    }
    if (op == "image") return make_image(q);
    if (op == "closed_port") return {{"port", cvh::test::closed_port()}};
    if (op == "ca_file") return {{"path", TestServer::ca_file().string()}};
    if (auto r = answer_relay(op, q)) return *r;
    if (auto r = answer_minisign(op, q)) return *r;
    return {{"error", "unknown op " + op}};
}

void serve(int fd) {
    std::string buffer;
    std::size_t scanned = 0;  // bytes of `buffer` known to hold no line end
    std::vector<char> piece(1 << 16);
    for (;;) {
        // A body of many MiB travels as one line: searching it from its start after every
        // read would take minutes.
        auto nl = buffer.find('\n', scanned);
        if (nl == std::string::npos) {
            scanned = buffer.size();
            ssize_t n = ::read(fd, piece.data(), piece.size());
            if (n <= 0) break;
            buffer.append(piece.data(), static_cast<std::size_t>(n));
            continue;
        }
        scanned = 0;
        json reply;
        try {
            reply = answer(json::parse(buffer.substr(0, nl)));
        } catch (const std::exception& e) {
            reply = {{"error", e.what()}};
        }
        buffer.erase(0, nl + 1);
        const std::string out = reply.dump() + "\n";
        for (std::size_t done = 0; done < out.size();) {
            ssize_t w = ::write(fd, out.data() + done, out.size() - done);
            if (w <= 0) {
                ::close(fd);
                return;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    ::close(fd);
}

}  // namespace

int main() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("test server host");
        return 1;
    }
    // The stop signals are this thread's alone (the others inherit the mask): the host is
    // ended with SIGTERM once its test is over, and ends as a normal exit does, so that the
    // run-time certificates' folder is removed with the rest of what it made.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::printf("%u\n", static_cast<unsigned>(ntohs(a.sin_port)));
    std::fclose(stdout);
    std::thread([fd] {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) std::thread(serve, c).detach();
        }
    }).detach();
    int received = 0;
    while (sigwait(&stop, &received) != 0) {
    }
    std::exit(0);
}
