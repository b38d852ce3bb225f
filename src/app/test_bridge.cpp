// cvh-test-bridge: the launcher's page origin and command channel over loopback HTTP, for
// tests that drive the real page in a browser or call commands without a window.
//
//   cvh-test-bridge --port 0 [--update-server URL] [--manifest-key HEX] [--updater-key BASE64]
//                   [--ca PEM-FILE] [--relay URL] [--steam-api URL] [--press-key HEX]
//                   [--films-prefix TEXT] [--timing NAME=MS]...
//
// --timing sets one field of the launcher's timings (the names of cvh::Timings, in
// milliseconds), so a test can run a whole play session with short waits.
//
// First line on stdout: "listening on 127.0.0.1:PORT". Serves the embedded files
// (GET /<path>), the command channel (POST /__ipc/invoke) and the events (GET /__ipc/events,
// server-sent). Ends with status 0 when stdin closes, on SIGTERM (Windows: Ctrl-C,
// Ctrl-Break) or when an installed update ends the launcher.

#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/bridge_net.hpp"
#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/dispatch.hpp"
#include "app/test_flags.hpp"
#include "core/context.hpp"
#include "platform/detached_thread.hpp"
#include "platform/system.hpp"
#include "core/text.hpp"
#include "shell/shell.hpp"

namespace {

using cvh::app::Json;
namespace net = cvh::app::bridge_net;
using net::Socket;

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

using net::send_all;

// Connected event-stream clients. The connection's own thread closes its socket; a client
// that cannot take an event at once is shut down so that thread ends.
class EventHub final : public cvh::AppHandle {
public:
    // The stream's head goes out under the lock that events take, so a client that has read
    // it misses no event emitted after that (it may be asked for at once, as Play's first step).
    bool add(Socket fd, std::string_view head) {
        std::lock_guard lock(mu_);
        if (!send_all(fd, head)) return false;
        clients_.insert(fd);
        return true;
    }
    void remove(Socket fd) {
        std::lock_guard lock(mu_);
        clients_.erase(fd);
    }
    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        Json frame = Json::object();
        frame["event"] = event;
        frame["payload"] = payload;
        const std::string text = fmt::format("data: {}\n\n", frame.dump());
        std::lock_guard lock(mu_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (send_all(*it, text, /*dont_wait=*/true)) {
                ++it;
            } else {
                net::shut_down(*it);
                it = clients_.erase(it);
            }
        }
    }
    std::optional<std::filesystem::path> pick_folder(const std::string&,
                                                     const std::optional<std::filesystem::path>&) override {
        return std::nullopt;
    }

private:
    std::mutex mu_;
    std::set<Socket> clients_;
};

struct Bridge {
    cvh::shell::AppConfig config;
    std::shared_ptr<EventHub> hub;
    cvh::app::Dispatcher* dispatcher = nullptr;
    std::uint16_t port = 0;
};

struct Request {
    std::string method, target, body;
    std::optional<std::string> host, origin;
    bool close = false;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Reads one request from the connection; nullopt when the peer closed or sent nonsense
// (an error status has then been sent where one makes sense).
std::optional<Request> read_request(Socket fd, std::string& buf) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead) return std::nullopt;
        char chunk[8192];
        const long n = net::receive(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    Request req;
    const std::string_view head(buf.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.close = request_line.substr(sp2 + 1) == "HTTP/1.0";
    std::size_t length = 0;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto eol = rest.find("\r\n");
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = cvh::ascii_lower(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-length") {
            length = 0;
            for (char c : value) {
                if (c < '0' || c > '9' || length > kMaxBody) return std::nullopt;
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
            if (length > kMaxBody) {
                send_all(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return std::nullopt;
            }
        } else if (name == "host") {
            req.host = std::string(value);
        } else if (name == "origin") {
            req.origin = std::string(value);
        } else if (name == "connection") {
            const std::string v = cvh::ascii_lower(value);
            if (v == "close") req.close = true;
            if (v == "keep-alive") req.close = false;
        } else if (name == "transfer-encoding") {
            send_all(fd, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return std::nullopt;
        }
    }
    buf.erase(0, head_end + 4);
    while (buf.size() < length) {
        char chunk[65536];
        const long n = net::receive(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return req;
}

bool respond(Socket fd, std::string_view status, const std::vector<std::pair<std::string, std::string>>& headers,
             std::string_view body, bool close) {
    std::string out = fmt::format("HTTP/1.1 {}\r\n", status);
    for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
    out += fmt::format("Content-Length: {}\r\n", body.size());
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out.append(body);
    return send_all(fd, out);
}

// Arguments are copied and read recursively further on; deeper ones are refused first.
constexpr std::size_t kMaxArgsDepth = 64;

// True when arrays and objects nest more than `limit` levels in `value` (`{}` is one).
// Walked with a stack of its own, as the value may be far deeper than the call stack allows.
bool nested_deeper_than(const Json& value, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 1}};
    while (!todo.empty()) {
        const auto [node, depth] = todo.back();
        todo.pop_back();
        if (!node->is_structured()) continue;
        if (depth > limit) return true;
        for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
    }
    return false;
}

Json invoke(Bridge& bridge, std::string_view body) {
    Json out = Json::object();
    const Json request = Json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        out["ok"] = false;
        out["error"] = "the request body must be a JSON object {\"cmd\": name, \"args\": {...}}";
        return out;
    }
    if (request.contains("args") && nested_deeper_than(request["args"], kMaxArgsDepth)) {
        out["ok"] = false;
        out["error"] = fmt::format("the request arguments are nested more than {} levels deep", kMaxArgsDepth);
        return out;
    }
    auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto result = answer->get_future();

    cvh::shell::InvokeCall call;
    call.cmd = request["cmd"].get<std::string>();
    call.args = request.contains("args") ? request["args"] : Json::object();
    call.window = nullptr;  // no window here: window commands get the not-a-window answer
    call.app = bridge.hub;
    call.reply = [answer, answered](bool ok, Json value) {
        if (!answered->exchange(true)) answer->set_value({ok, std::move(value)});
    };
    const std::string name = call.cmd;
    if (!bridge.dispatcher->handle_invoke(call)) {
        out["ok"] = false;
        out["error"] = fmt::format("Command {} not found", name);
        return out;
    }
    auto [ok, value] = result.get();
    out["ok"] = ok;
    out[ok ? "value" : "error"] = std::move(value);
    return out;
}

void serve_events(Bridge& bridge, Socket fd) {
    if (!bridge.hub->add(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n"
                             ": connected\n\n")) {
        return;
    }
    char sink[1024];
    while (true) {  // until the client goes away (or the hub shuts the socket)
        if (net::receive(fd, sink, sizeof sink) <= 0) break;
    }
    bridge.hub->remove(fd);
}

// Only the bridge's own page (or a client that names no origin, like a test's own HTTP
// client) may reach the commands: a page from another origin, or one reached through a
// rebound host name, is refused.
bool from_allowed_peer(const Bridge& bridge, const Request& req) {
    const std::string a = fmt::format("127.0.0.1:{}", bridge.port), b = fmt::format("localhost:{}", bridge.port);
    if (req.host && *req.host != a && *req.host != b) return false;
    if (req.origin && *req.origin != "http://" + a && *req.origin != "http://" + b) return false;
    return true;
}

void serve_connection(Bridge& bridge, Socket fd) {
    std::string buf;
    while (auto req = read_request(fd, buf)) {
        std::string path = req->target.substr(0, req->target.find('?'));
        if (!from_allowed_peer(bridge, *req)) {
            if (!respond(fd, "403 Forbidden", {}, "", req->close)) break;
        } else if (path == "/__ipc/invoke") {
            if (req->method != "POST") {
                if (!respond(fd, "405 Method Not Allowed", {{"Allow", "POST"}}, "", req->close)) break;
            } else {
                const Json answer = invoke(bridge, req->body);
                if (!respond(fd, "200 OK", {{"Content-Type", "application/json"}}, answer.dump(), req->close)) break;
            }
        } else if (path == "/__ipc/events" && req->method == "GET") {
            serve_events(bridge, fd);
            break;
        } else if (req->method == "GET") {
            // A build without the page (Windows) has nothing to serve.
            const auto asset = cvh::shell::resolve_asset(bridge.config, path);
            const bool found = !asset.content_type.empty();
            if (!respond(fd, found ? "200 OK" : "404 Not Found", asset.headers, asset.body, req->close)) break;
        } else {
            if (!respond(fd, "405 Method Not Allowed", {{"Allow", "GET, POST"}}, "", req->close)) break;
        }
        if (req->close) break;
    }
    net::close_socket(fd);
}

[[noreturn]] void usage(std::string_view why) {
    fmt::print(stderr,
               "cvh-test-bridge: {}\nusage: cvh-test-bridge --port N {}\n", why, cvh::app::kTestFlagsUsage);
    std::exit(2);
}

}  // namespace

// The system's services, except that links are reported instead of opened: a test
// machine has no desktop to hand them to.
class ReportingPlatform final : public cvh::Platform {
public:
    explicit ReportingPlatform(std::shared_ptr<const cvh::Platform> system) : system_(std::move(system)) {}
    std::vector<cvh::ProcessEntry> processes() const override { return system_->processes(); }
    std::unique_ptr<cvh::ProcessHandle> open_process(std::uint32_t pid) const override {
        return system_->open_process(pid);
    }
    cvh::Result<std::uint32_t> spawn_detached(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) const override {
        return system_->spawn_detached(program, args);
    }
    std::optional<std::filesystem::path> short_path(const std::filesystem::path& path) const override {
        return system_->short_path(path);
    }
    bool game_needs_ascii_paths() const override { return system_->game_needs_ascii_paths(); }
    cvh::Status open_uri(const std::string& uri) const override {
        fmt::print(stderr, "open_uri {}\n", uri);
        std::fflush(stderr);
        return {};
    }

private:
    std::shared_ptr<const cvh::Platform> system_;
};

int main(int argc, char** argv) {
    cvh::Deployment deployment = cvh::production_deployment();
    cvh::Timings timings;
    std::optional<unsigned long> port;
    for (int i = 1; i < argc; ++i) {
        const std::string_view opt = argv[i];
        if (i + 1 >= argc) usage(fmt::format("{} needs a value", opt));
        const std::string value = argv[++i];
        if (opt == "--port") {
            char* end = nullptr;
            port = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || *port > 65535) usage("--port takes a number from 0 to 65535");
        } else if (auto applied = cvh::app::apply_test_flag(deployment, timings, opt, value); !applied) {
            usage(applied.error());
        } else if (!*applied) {
            usage(fmt::format("unknown option {}", opt));
        }
    }
    if (!port) usage("--port is required");

    // The stop signals are the main thread's alone.
    net::take_stop_signals();

    static Bridge bridge;  // lives until the process ends; connection threads use it
    bridge.config = cvh::app::build_app_context(cvh::shell::embedded_assets(), cvh::shell::embedded_script_hash(),
                                                deployment);
    bridge.hub = std::make_shared<EventHub>();
    cvh::Context base = cvh::app::production_context();
    base.deployment = deployment;
    base.timings = timings;
    base.platform = std::make_shared<const ReportingPlatform>(cvh::platform::system_platform());
    base.app = bridge.hub;
    bridge.dispatcher = new cvh::app::Dispatcher(std::move(base), cvh::app::command_table());

    const auto listener = net::listen_loopback(static_cast<std::uint16_t>(*port));
    if (!listener) return 1;
    bridge.port = listener->port;
    fmt::print("listening on 127.0.0.1:{}\n", bridge.port);
    std::fflush(stdout);

    cvh::platform::start_detached("bridge accept", [socket = listener->socket] {
        while (const auto fd = net::accept_next(socket)) {
            cvh::platform::start_detached("bridge client", [fd = *fd] { serve_connection(bridge, fd); });
        }
    });

    net::wait_for_end();
    std::fflush(nullptr);
    std::_Exit(0);  // running command tasks and connections end with the process
}
