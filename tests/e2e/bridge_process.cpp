/*
 * Runs the bridge as a child process and talks to it over three channels: its stdout tells the
 * port, one long-lived connection carries events, and each command gets a connection of its own.
 * The constructor returns only once the event stream is open, so a command sent afterwards cannot
 * outrun the listener. A background thread appends play-progress events to `steps_` under `mu_`
 * and signals `cv_`, which the waiting methods share. Teardown ends the process first, then the
 * event socket, then the thread.
 */
#include "bridge_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace cvh::e2e {

namespace {

// The caller owns the returned descriptor. Close-on-exec keeps it out of bridges started later.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    return fd;
}

void send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a connection closed by a killed bridge into an error here; otherwise
        // SIGPIPE could end the whole test program. A send may take only part of the data, hence
        // the offset.
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("send");
        off += static_cast<std::size_t>(n);
    }
}

// Reads up to and including the first "\n" from a pipe; empty at end of file.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // At the deadline, as at end of file, whatever has arrived is returned, possibly a line
        // without its newline.
        if (left.count() <= 0) return line;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        // One byte per read, so nothing behind the newline is taken from the pipe.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line;
        line.push_back(c);
        if (c == '\n') return line;
    }
}

}  // namespace

Bridge::Bridge(const BridgeOptions& options) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 clears close-on-exec on the copies 0 and 1, while the original pipe ends vanish at
    // exec. The child therefore holds no write end of its own stdin, and closing ours gives it end
    // of file.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const std::string program = options.program.empty() ? std::string(CVH_TEST_BRIDGE) : options.program.string();
    std::vector<std::string> args{program, "--port", "0"};
    // The wrapper becomes args[0], the program that is spawned: "wrapper program --port 0 ...".
    if (!options.wrapper.empty()) args.insert(args.begin(), options.wrapper.string());
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env{"HOME=" + options.home.string(), "XDG_DATA_HOME=" + options.xdg_data.string(),
                                 "XDG_CACHE_HOME=" + (options.home / ".cache").string(),
                                 "PATH=" + (options.wrapper.empty() ? options.path_dir.string() : "/usr/bin:/bin"),
                                 "LANG=C.UTF-8"};
    env.insert(env.end(), options.env.begin(), options.env.end());
    // The sanitizers' settings pass through, so a sanitized build checks the bridge too.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || std::strncmp(*e, "UBSAN_OPTIONS=", 14) == 0 ||
            std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0)
            env.emplace_back(*e);
    // These arrays point into the strings of `args` and `env`, so neither vector may change from
    // here until the spawn.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so args[0] must be a usable path. It returns the error
    // number instead of setting errno.
    const int rc = ::posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    // The parent drops its copies of the child's pipe ends. With out[1] still open here, a bridge
    // that died early would not show as end of file, and read_line would wait out its 20 seconds.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error(std::string("cannot start the bridge: ") + std::strerror(rc));
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];  // kept open (unread) to the end, so a later line cannot break the pipe
    const std::string first = read_line(stdout_fd_, std::chrono::seconds(20));
    const auto at = first.find("127.0.0.1:");
    if (at == std::string::npos) throw std::runtime_error("the bridge did not start: " + first);
    port_ = static_cast<std::uint16_t>(std::stoi(first.substr(at + 10)));

    events_fd_ = connect_loopback(port_);
    send_all(events_fd_, "GET /__ipc/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
    // The stream is open once its first comment line has come.
    std::string head;
    char c;
    // Read bytewise up to the marker, so events sent right behind it stay in the socket for
    // read_events.
    while (head.find(": connected\n\n") == std::string::npos) {
        if (::recv(events_fd_, &c, 1, 0) != 1) throw std::runtime_error("the event stream did not open");
        head.push_back(c);
    }
    events_thread_ = std::thread([this] { read_events(events_fd_); });
}

Bridge::~Bridge() {
    if (pid_ > 0) {
        ::close(stdin_fd_);
        int status = 0;
        // 300 tries 10 ms apart give the bridge about 3 seconds to end after its stdin closes. A
        // `pid_` of -1 means it has been reaped.
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    ::shutdown(events_fd_, SHUT_RDWR);
    // The shutdown wakes a recv that is still blocking, so the thread can finish. The descriptor
    // is closed only after the join, since its number could otherwise be reused while the thread
    // still reads from it.
    if (events_thread_.joinable()) events_thread_.join();
    ::close(events_fd_);
    ::close(stdout_fd_);
}

// Setting `pid_` to -1 after reaping makes a second call do nothing and tells the destructor that
// the process and stdin are already dealt with. The event thread is left to the destructor, so
// steps() still works afterwards.
void Bridge::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::close(stdin_fd_);
}

void Bridge::read_events(int fd) {
    std::string buf;
    char chunk[4096];
    while (true) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        // A recv may end in mid-frame or bring several frames. Each blank line closes one, and an
        // unfinished tail stays in `buf` for the next chunk.
        while ((end = buf.find("\n\n")) != std::string::npos) {
            const std::string frame = buf.substr(0, end);
            buf.erase(0, end + 2);
            if (!frame.starts_with("data: ")) continue;
            // With exceptions off, bad JSON comes back as a discarded value, which is skipped
            // below.
            const Json j = Json::parse(frame.substr(6), nullptr, false);
            if (j.is_discarded() || j.value("event", "") != "play-progress") continue;
            const Json& p = j["payload"];
            std::lock_guard lock(mu_);
            steps_.push_back({p.value("step", ""), p.value("detail", ""), std::chrono::steady_clock::now()});
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mu_);
    // Wakes waiters when the stream ends, so they need not sit out their timeout for events that
    // cannot come.
    events_closed_ = true;
    cv_.notify_all();
}

std::vector<Step> Bridge::steps() const {
    std::lock_guard lock(mu_);
    return steps_;
}

// `pred` runs with `mu_` held, so it must not call steps() or wait_step() on the same bridge: that
// would deadlock.
bool Bridge::wait_step(const std::function<bool(const Step&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Starting from 0 lets a step that came before the call count too. The index survives wakeups,
    // so no step is tested twice within a call.
    std::size_t seen = 0;
    return cv_.wait_for(lock, timeout, [&] {
        for (; seen < steps_.size(); ++seen)
            if (pred(steps_[seen])) return true;
        return events_closed_;
    }) && !events_closed_;
}

// Having its own connection lets a command run while another thread's `play` is still waiting.
// Throws when the bridge cannot be reached or gives no JSON object; a rejected command is a normal
// Answer without `ok`.
Answer Bridge::invoke(const std::string& cmd, const Json& args) const {
    const std::string body = Json{{"cmd", cmd}, {"args", args}}.dump();
    const int fd = connect_loopback(port_);
    std::string text;
    try {
        send_all(fd, "POST /__ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
        char chunk[8192];
        while (true) {
            // "Connection: close" makes the end of the stream the end of the answer, so no length
            // has to be read from the header.
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    const auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error(cmd + ": no answer (the bridge ended?)");
    const Json reply = Json::parse(text.substr(head_end + 4), nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) throw std::runtime_error(cmd + ": not JSON: " + text);
    Answer a;
    // The body's `ok` field decides, not the HTTP status; a missing field counts as a rejection.
    a.ok = reply.value("ok", false);
    if (a.ok)
        a.value = reply["value"];
    else
        a.error = reply["error"].is_string() ? reply["error"].get<std::string>() : reply["error"].dump();
    return a;
}

// Only neighbours fold: patch, patch, server, patch gives patch, server, patch.
std::vector<std::string> step_keys(const std::vector<Step>& steps) {
    std::vector<std::string> keys;
    for (const auto& s : steps)
        if (keys.empty() || keys.back() != s.step) keys.push_back(s.step);
    return keys;
}

std::string dump_steps(const std::vector<Step>& steps) {
    std::string out;
    for (const auto& s : steps) out += "  " + s.step + ": " + s.detail + "\n";
    return out;
}

bool has_note(const Answer& a, const std::string& note) {
    if (!a.ok || !a.value.contains("notes")) return false;
    for (const auto& n : a.value["notes"])
        if (n == note) return true;
    return false;
}

}  // namespace cvh::e2e
