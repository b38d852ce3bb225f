#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The bridge program with its own profile and data folders, stdin held open by the test.
class BridgeProcess {
public:
    explicit BridgeProcess(const fs::path& root) {
        int in_pipe[2], out_pipe[2];
        if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
        posix_spawn_file_actions_addclose(&fa, out_pipe[0]);

        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v = *e;
            if (!v.starts_with("HOME=") && !v.starts_with("XDG_DATA_HOME=")) env_text.emplace_back(v);
        }
        env_text.push_back("HOME=" + (root / "home").string());
        env_text.push_back("XDG_DATA_HOME=" + (root / "data").string());
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = CVH_TEST_BRIDGE, port_flag = "--port", zero = "0";
        char* argv[] = {exe.data(), port_flag.data(), zero.data(), nullptr};
        const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        stdin_fd_ = in_pipe[1];
        if (rc != 0) {
            pid_ = -1;
            ::close(out_pipe[0]);
            return;
        }
        std::string line;
        char c;
        while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out_pipe[0]);
        first_line_ = line;
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.starts_with(prefix)) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    }
    ~BridgeProcess() {
        if (stdin_fd_ >= 0) close_stdin();
        if (pid_ > 0 && !wait_exit()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }
    const std::string& first_line() const { return first_line_; }
    void close_stdin() {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
    void terminate() { ::kill(pid_, SIGTERM); }
    // True once the process has ended by itself; the deadline only guards the suite.
    bool wait_exit() {
        if (pid_ <= 0) return true;
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string first_line_;
};

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Response {
    std::string head, body;
    std::optional<std::string> header(std::string name) const {
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t pos = 0;
        while ((pos = head.find("\r\n", pos)) != std::string::npos) {
            pos += 2;
            const auto eol = head.find("\r\n", pos);
            std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string key = line.substr(0, colon);
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == name) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
        return std::nullopt;
    }
};

// Sends one request on the connection and reads one Content-Length response.
Response exchange(int fd, const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& headers = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\n" + headers;
    if (!body.empty() || method == "POST") {
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string buf;
    char chunk[8192];
    Response r;
    while (r.head.empty()) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return r;
        buf.append(chunk, static_cast<std::size_t>(n));
        const auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            r.head = buf.substr(0, end);
            buf.erase(0, end + 4);
        }
    }
    const auto length = std::stoul(r.header("Content-Length").value_or("0"));
    while (buf.size() < length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    r.body = buf.substr(0, length);
    return r;
}

class Bridge : public ::testing::Test {
protected:
    fs::path root;
    std::optional<BridgeProcess> bridge;
    int conn = -1;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "cvh-app-bridge-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        fs::create_directories(root / "home");
        bridge.emplace(root);
        ASSERT_NE(bridge->port(), 0) << "first line: " << bridge->first_line();
        conn = connect_to(bridge->port());
        ASSERT_GE(conn, 0);
    }
    void TearDown() override {
        if (conn >= 0) ::close(conn);
        bridge.reset();
        fs::remove_all(root);
    }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\n"; }
    Json invoke(const Json& request) {
        const auto r = exchange(conn, "POST", "/__ipc/invoke", request.dump(), host());
        EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200")) << r.head;
        return Json::parse(r.body, nullptr, false);
    }
};

TEST_F(Bridge, InvokesTheRealCommandsOverOneConnection) {
    Json set = invoke({{"cmd", "set_server_override"},
                       {"args", {{"host", " play.example "}, {"connectPort", 16261}, {"queryPort", 16262}}}});
    EXPECT_EQ(set.dump(), R"({"ok":true,"value":true})");
    Json got = invoke({{"cmd", "get_server_override"}});
    EXPECT_EQ(got.dump(), R"({"ok":true,"value":{"host":"play.example","connect_port":16261,"query_port":16262}})");
    EXPECT_TRUE(fs::exists(root / "data" / "CorvanthLauncher" / "state.json")) << "the data folder follows XDG_DATA_HOME";

    EXPECT_EQ(invoke({{"cmd", "Play"}, {"args", Json::object()}}).dump(), R"({"ok":false,"error":"Command Play not found"})");
    EXPECT_EQ(invoke({{"cmd", "set_server_override"}, {"args", {{"connectPort", 1}}}}).dump(),
              R"({"ok":false,"error":"command set_server_override missing required key host"})");
    // Another subsystem's row: its own refusal, after the dispatcher read `url`.
    EXPECT_EQ(invoke({{"cmd", "open_link"}, {"args", {{"url", "file:///etc/passwd"}}}}).dump(),
              R"({"ok":false,"error":"refusing to open a non-web link"})");
    const Json fit = invoke({{"cmd", "fit_window"}, {"args", {{"contentHeight", 700}}}});
    EXPECT_EQ(fit["ok"], false);
    EXPECT_EQ(fit["error"], "the calling web view is not held by a window");
}

TEST_F(Bridge, RefusesArgumentsNestedTooDeeply) {
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const auto call = [&](const std::string& body) {
        const auto r = exchange(conn, "POST", "/__ipc/invoke", body, host());
        EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200")) << r.head;
        return r.body;
    };
    const std::string too_deep =
        R"({"ok":false,"error":"the request arguments are nested more than 64 levels deep"})";
    // The arguments object is the first level.
    const std::string args = R"({"cmd":"set_body_override","args":{"enabled":false,"x":)";
    EXPECT_EQ(call(args + nested(63) + "}}"), R"({"ok":true,"value":false})");
    EXPECT_EQ(call(args + nested(64) + "}}"), too_deep);
    EXPECT_EQ(call(args + nested(200000) + "}}"), too_deep);
    // Bodies nested as deep in other places, closed or not, are read without harm.
    const std::string not_a_request =
        R"({"ok":false,"error":"the request body must be a JSON object {\"cmd\": name, \"args\": {...}}"})";
    EXPECT_EQ(call(nested(200000)), not_a_request);
    EXPECT_EQ(call(std::string(200000, '[')), not_a_request);
    EXPECT_EQ(call(R"({"cmd":"get_body_override","x":)" + nested(200000) + "}"),
              R"({"ok":true,"value":false})");
}

TEST_F(Bridge, ServesThePageWithItsPolicy) {
    const auto page = exchange(conn, "GET", "/index.html", "", host());
    EXPECT_TRUE(page.head.starts_with("HTTP/1.1 200")) << page.head;
    EXPECT_EQ(page.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
    const auto csp = page.header("Content-Security-Policy");
    ASSERT_TRUE(csp);
    EXPECT_EQ(csp->rfind("default-src 'self'; script-src 'self' 'sha256-", 0), 0u) << *csp;
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    const auto fallback = exchange(conn, "GET", "/no/such/file");
    EXPECT_EQ(fallback.body, page.body);
}

TEST_F(Bridge, RefusesPagesOfOtherOrigins) {
    const std::string call = R"({"cmd": "set_body_override", "args": {"enabled": false}})";
    const std::string own = "http://127.0.0.1:" + std::to_string(bridge->port());
    struct Case {
        std::string headers;
        bool allowed;
    };
    const Case cases[] = {
        {host() + "Origin: " + own + "\r\n", true},
        {"Host: localhost:" + std::to_string(bridge->port()) + "\r\n", true},
        {host() + "Origin: http://evil.example\r\n", false},
        {"Host: evil.example:" + std::to_string(bridge->port()) + "\r\n", false},
    };
    for (const auto& c : cases) {
        const auto r = exchange(conn, "POST", "/__ipc/invoke", call, c.headers);
        EXPECT_EQ(r.head.starts_with("HTTP/1.1 200"), c.allowed) << c.headers << r.head;
    }
}

TEST_F(Bridge, EventStreamOpensAndTheBridgeEndsWithItsInput) {
    const int events = connect_to(bridge->port());
    ASSERT_GE(events, 0);
    const std::string req = "GET /__ipc/events HTTP/1.1\r\n" + host() + "\r\n";
    ::send(events, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char chunk[512];
    while (got.find("\n\n") == std::string::npos) {
        const ssize_t n = ::recv(events, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    ::close(events);

    bridge->close_stdin();
    EXPECT_TRUE(bridge->wait_exit());
}

TEST_F(Bridge, EndsOnSigterm) {
    bridge->terminate();
    EXPECT_TRUE(bridge->wait_exit());
}

}  // namespace
