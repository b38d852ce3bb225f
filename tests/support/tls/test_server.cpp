/*
 * Runs scripted HTTP and HTTPS servers and a CONNECT proxy on loopback ports inside the calling
 * process. A Listener accepts sockets and gives each a thread, which runs the owner's serve
 * function: TestServer parses requests through a Conn, logs them, picks a scripted or handler-made
 * reply and sends it with the requested faults, while ConnectProxy joins the client to a second
 * socket. Test calls and connection threads share scripts and logs under a mutex. Waits watch the
 * Listener's stop flag, so the destructors can stop and join the threads before freeing what they
 * use.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

// Handed to the spawned openssl, so it runs with this process's environment.
extern char** environ;

namespace cvh::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A raised stop flag may go unnoticed for up to this long in a wait, which bounds how much a quiet
// connection can delay a server's end.
constexpr int kPollSlice = 50;  // ms; how often waiting threads look at the stop flag

// Ends the process with abort, so no destructors run: a certificate folder already made stays in
// /tmp.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "test server: %s\n", what.c_str());
    std::abort();
}

// Folds ASCII letters only ('C' is 67, plus 32 gives 'c' at 99), whatever the locale; enough for
// header names, which HTTP compares without regard to case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

// Runs a program found on PATH, without a shell, and waits for it; a failed start or a nonzero
// exit ends the test process. `args` needs at least two entries, because the failure message reads
// args[1].
void run_quiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which outlives the child's start; the cast is
    // there only because the spawn call takes non-const pointers.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die("cannot start " + args[0]);
    int status = 0;
    // A signal can interrupt the wait before the child has ended; without the retry, `status`
    // would be read before it was filled in.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("command failed: " + args[0] + " " + args[1]);
}

// The run-time test CA and server certificate, made once per process.
struct Pki {
    fs::path dir;
    fs::path ca, cert, key;
    // The order matters: the CA key and certificate must exist before the server's request can be
    // signed with them. The request, server.csr, stays in the folder because make_faulty signs it
    // again.
    Pki() {
        char tmpl[] = "/tmp/cvh-test-pki-XXXXXX";
        if (!mkdtemp(tmpl)) die("mkdtemp failed");
        dir = tmpl;
        ca = dir / "ca.pem";
        cert = dir / "server.pem";
        key = dir / "server.key";
        auto p = [&](const char* name) { return (dir / name).string(); };
        // RSA keys: Wine 8's chain check refused about one fresh P-256 test CA and server
        // pair in seventy as "signature not valid" (likely the signatures with a short r or
        // s), which made the Windows tests fail at random; RSA signatures do not vary so.
        run_quiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out",
                   ca.string(), "-days", "3", "-subj", "/CN=cvh test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        // Makes the server's key and an unsigned request. Certificates issued from this one
        // request carry the same public key, so server.key fits the good and the faulty ones
        // alike.
        run_quiet({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                   p("server.csr"), "-subj", "/CN=127.0.0.1"});
        {
            FILE* f = std::fopen(p("ext.cnf").c_str(), "w");
            if (!f) die("cannot write ext.cnf");
            std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                       "extendedKeyUsage=serverAuth\n", f);
            std::fclose(f);
        }
        run_quiet({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", ca.string(), "-CAkey", p("ca.key"),
                   "-CAcreateserial", "-out", cert.string(), "-days", "3", "-extfile", p("ext.cnf")});
    }
    // Uses the error-code form so that a failed removal cannot throw out of a destructor.
    ~Pki() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The certificate (and its key) a server with this kind serves; the faulty ones are
    // made on first use.
    std::pair<fs::path, fs::path> files(TestServer::Cert kind) {
        // The good pair is ready from the constructor, so servers with it never pay for the extra
        // openssl runs. Asking for either faulty kind makes both, and a second thread asking
        // meanwhile waits for the first to finish.
        if (kind == TestServer::Cert::Good) return {cert, key};
        std::call_once(faulty_once, [&] { make_faulty(); });
        return {kind == TestServer::Cert::WrongName ? dir / "wrong.pem" : dir / "expired.pem", key};
    }

private:
    // Guards make_faulty, whose files have fixed names in `dir` and would collide if two servers
    // made them at once.
    std::once_flag faulty_once;

    // One certificate for another name, and one for the right names that expired in 2020,
    // both from the test CA and with the server's key.
    void make_faulty() {
        auto p = [&](const char* name) { return (dir / name).string(); };
        auto write = [&](const char* name, const char* text) {
            FILE* f = std::fopen(p(name).c_str(), "w");
            if (!f) die(std::string("cannot write ") + name);
            std::fputs(text, f);
            std::fclose(f);
        };
        // Differs from ext.cnf only in its name, so a client that trusts the test CA has just the
        // host name left to refuse.
        write("wrong.cnf", "subjectAltName=DNS:wrong.example\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        run_quiet({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", ca.string(), "-CAkey", p("ca.key"),
                   "-CAcreateserial", "-out", p("wrong.pem"), "-days", "3", "-extfile", p("wrong.cnf")});
        // Only `openssl ca` sets dates in the past; it wants a database of its own.
        write("index.txt", "");
        // The database starts as an empty file and the serial file must hold a first number, in
        // hex; `openssl ca` reads both before it issues anything.
        write("serial", "1000\n");
        // A minimal configuration: the paths above, a digest, and a policy that asks only for a
        // common name, which server.csr has as 127.0.0.1.
        const std::string cnf = "[ca]\ndefault_ca=test\n[test]\ndatabase=" + p("index.txt") + "\nnew_certs_dir=" +
                                dir.string() + "\nserial=" + p("serial") +
                                "\ndefault_md=sha256\npolicy=any\n[any]\ncommonName=supplied\n";
        write("ca.cnf", cnf.c_str());
        // Valid for one day, 1 to 2 January 2020, with the good certificate's extensions, so the
        // date is what sets it apart.
        run_quiet({"openssl", "ca", "-batch", "-config", p("ca.cnf"), "-cert", ca.string(), "-keyfile", p("ca.key"),
                   "-in", p("server.csr"), "-out", p("expired.pem"), "-notext", "-startdate", "20200101000000Z",
                   "-enddate", "20200102000000Z", "-extfile", p("ext.cnf")});
    }
};

// Built on first use, with the language's guarantee that concurrent first calls wait for one
// construction. Plain servers never call it, so tests using only those run no openssl; its
// destructor removes the folder at normal process exit.
Pki& pki() {
    static Pki instance;
    return instance;
}

// Answers a socket that is already listening, with its port in `port_out`. Clients may connect as
// soon as it returns, even before anything calls accept: the kernel queues them.
int listen_loopback(std::uint16_t* port_out) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket failed");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which keeps parallel tests from colliding;
    // getsockname below finds out which one it chose.
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind failed");
    if (::listen(fd, 64) != 0) die("listen failed");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port_out = ntohs(a.sin_port);
    return fd;
}

// Adds the flag to those already set instead of replacing them.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits for the socket to become ready; false when the stop flag was raised.
bool wait_fd(int fd, short events, const std::atomic<bool>& stop) {
    // Polls in short slices so that the flag is seen even when the socket stays quiet. A hang-up
    // or socket error also counts as ready: the caller's next read or write then reports it. A
    // poll failure other than an interruption answers false too.
    while (!stop.load()) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, kPollSlice);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

// Answers true once the whole time has passed and false when stopped first. The end is fixed at
// the start, so slices do not add up their overruns: 120 ms sleeps about 50, 50 and 20.
bool sleep_unless_stopped(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
    auto end = Clock::now() + d;
    while (!stop.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return true;
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kPollSlice)));
    }
    return false;
}

// One accepted connection, TLS or plain, over a non-blocking socket.
class Conn {
public:
    // A null `ctx` makes a plain connection. The socket is borrowed: the Listener's thread closes
    // it after the serve function returns. `stop` must outlive this object, as it does, being the
    // Listener's own flag.
    Conn(int fd, SSL_CTX* ctx, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {
        set_nonblocking(fd_);
        int one = 1;
        // Sends small writes at once instead of gathering them, so a reply dripped in small pieces
        // leaves in those pieces.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (ctx) {
            ssl_ = SSL_new(ctx);
            SSL_set_fd(ssl_, fd_);
        }
    }
    ~Conn() {
        // Frees the TLS state without sending a closing alert and without closing the socket,
        // which SSL_set_fd does not hand over.
        if (ssl_) SSL_free(ssl_);
    }
    // False is an ordinary outcome here, for instance when a client refuses a faulty certificate;
    // the connection then simply ends. Plain connections have nothing to do and answer true.
    bool handshake() {
        if (!ssl_) return true;
        for (;;) {
            int r = SSL_accept(ssl_);
            if (r == 1) return true;
            int e = SSL_get_error(ssl_, r);
            // On a non-blocking socket OpenSSL reports which direction it needs; the same call is
            // repeated once the socket is ready that way.
            if (e == SSL_ERROR_WANT_READ) {
                if (!wait_fd(fd_, POLLIN, stop_)) return false;
            } else if (e == SSL_ERROR_WANT_WRITE) {
                if (!wait_fd(fd_, POLLOUT, stop_)) return false;
            } else {
                // SSL_get_error also consults the thread's error queue, so an entry left behind
                // could be taken for the failure of a later call.
                ERR_clear_error();
                return false;
            }
        }
    }
    // Reads some bytes; 0 on end of stream, error or stop.
    std::size_t read(char* buf, std::size_t n) {
        for (;;) {
            if (ssl_) {
                int r = SSL_read(ssl_, buf, static_cast<int>(n));
                if (r > 0) return static_cast<std::size_t>(r);
                int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_READ) {
                    if (!wait_fd(fd_, POLLIN, stop_)) return 0;
                } else if (e == SSL_ERROR_WANT_WRITE) {
                    // A TLS read may need to send protocol data first, so it can wait for room to
                    // write; write_all has the mirror case.
                    if (!wait_fd(fd_, POLLOUT, stop_)) return 0;
                } else {
                    ERR_clear_error();
                    return 0;
                }
            } else {
                ssize_t r = ::recv(fd_, buf, n, 0);
                if (r > 0) return static_cast<std::size_t>(r);
                if (r == 0) return 0;
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    if (!wait_fd(fd_, POLLIN, stop_)) return 0;
                } else {
                    return 0;
                }
            }
        }
    }
    // Sends everything or answers false; after a failure the peer may have received part of the
    // data.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            // At most 1 MiB a call, which also keeps the length within the int that SSL_write
            // takes. After a wait the loop offers the same bytes and length again, as OpenSSL
            // requires of a repeated write.
            std::size_t piece = std::min<std::size_t>(data.size(), 1 << 20);
            if (ssl_) {
                int r = SSL_write(ssl_, data.data(), static_cast<int>(piece));
                if (r > 0) {
                    data.remove_prefix(static_cast<std::size_t>(r));
                    continue;
                }
                int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_WRITE) {
                    if (!wait_fd(fd_, POLLOUT, stop_)) return false;
                } else if (e == SSL_ERROR_WANT_READ) {
                    if (!wait_fd(fd_, POLLIN, stop_)) return false;
                } else {
                    ERR_clear_error();
                    return false;
                }
            } else {
                // MSG_NOSIGNAL turns a departed peer into an error result instead of SIGPIPE.
                // SSL_write has no such flag and relies on the signal being ignored in
                // Listener::start.
                ssize_t r = ::send(fd_, data.data(), piece, MSG_NOSIGNAL);
                if (r > 0) {
                    data.remove_prefix(static_cast<std::size_t>(r));
                } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    if (!wait_fd(fd_, POLLOUT, stop_)) return false;
                } else {
                    return false;
                }
            }
        }
        return true;
    }
    // Holds the connection open, sending nothing, until the peer leaves or the stop flag.
    void hold() {
        // What the peer sends meanwhile is read and dropped; reading is what makes its departure
        // visible.
        char buf[4096];
        while (read(buf, sizeof buf) > 0) {
        }
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    const std::atomic<bool>& stop_;
};

// Clients act on the number; the phrase only fills the status line. A status outside this list
// still works, such as 418, sent as "418 Status".
const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Threads of one server; joined when the server stops.
// Accepts connections on 127.0.0.1 and serves each on a thread of its own. stop() raises
// the stop flag, cuts every socket still open (the tracked ones too) and joins every thread.
struct Listener {
    int listen_fd = -1;
    std::uint16_t port = 0;
    // A pipe whose only use is to end the acceptor's poll, which has no timeout: stop() writes a
    // byte to wake[1] and wake[0] becomes readable.
    int wake[2] = {-1, -1};
    std::atomic<bool> stop_flag{false};
    std::thread acceptor;
    // Guards `threads` and `fds`. Connection threads take it in untrack, so it must not be held
    // while joining them.
    std::mutex mu;
    std::vector<std::thread> threads;
    std::vector<int> fds;  // sockets still open, cut at stop
    // Runs on the connection's thread and must not close the descriptor, since the Listener closes
    // it afterwards.
    std::function<void(int fd)> serve;

    // Registers a socket to be shut down by stop(). Whoever tracks one must untrack it before
    // closing it.
    void track(int fd) {
        std::lock_guard l(mu);
        fds.push_back(fd);
    }
    void untrack(int fd) {
        std::lock_guard l(mu);
        std::erase(fds, fd);
    }

    // Call once. The serve function, the port and the pipe are set before the acceptor thread
    // exists, since that thread uses them without a lock; the port is valid on return.
    void start(std::function<void(int fd)> serve_one) {
        serve = std::move(serve_one);
        // Applies to the whole process, not just this server.
        signal(SIGPIPE, SIG_IGN);
        listen_fd = listen_loopback(&port);
        if (::pipe2(wake, O_CLOEXEC) != 0) die("pipe failed");
        acceptor = std::thread([this] {
            while (!stop_flag.load()) {
                pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
                int r = ::poll(p, 2, -1);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                // Checked before the listening socket, so a stop wins over clients still waiting
                // to be accepted.
                if (p[1].revents) return;
                if (!(p[0].revents & POLLIN)) continue;
                int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                // Tracked before its thread starts; otherwise a quick thread could untrack first
                // and leave a closed descriptor in the list.
                track(fd);
                std::lock_guard l(mu);
                threads.emplace_back([this, fd] {
                    serve(fd);
                    // Untracked before the close: the kernel may reuse the number at once, and
                    // stop() would then cut an unrelated socket.
                    untrack(fd);
                    ::close(fd);
                });
            }
        });
    }

    // Call once, after start(). Joining the acceptor first means no thread or accepted socket can
    // be added after the lists are read below.
    void stop() {
        stop_flag.store(true);
        [[maybe_unused]] auto w = ::write(wake[1], "x", 1);
        acceptor.join();
        std::vector<std::thread> ts;
        {
            std::lock_guard l(mu);
            // Shuts down without closing, which wakes threads blocked on the socket while the
            // descriptor still belongs to the thread that will close it.
            for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
            ts.swap(threads);
        }
        // Joined outside the lock, because the ending threads need it to untrack their sockets.
        for (auto& t : ts) t.join();
        ::close(listen_fd);
        ::close(wake[0]);
        ::close(wake[1]);
    }
};

}  // namespace


struct TestServer::Impl {
    Mode mode;
    // Null for a plain server, which is how Conn knows to speak no TLS.
    SSL_CTX* ctx = nullptr;
    Listener net;
    const std::atomic<bool>& stop = net.stop_flag;

    // Guards the scripts, the log, the connection count and the handler; the Listener has a lock
    // of its own for its threads and sockets.
    mutable std::mutex mu;
    struct Script {
        // Shared pointers let a connection go on sending a reply after on() has replaced the
        // script, without copying a large body or holding the lock.
        std::vector<std::shared_ptr<const Reply>> seq;
        std::size_t next = 0;
    };
    // Keyed by path without its query. The transparent comparison lets the lookups take a
    // string_view.
    std::map<std::string, Script, std::less<>> scripts;
    std::map<std::string, std::vector<RecordedRequest>, std::less<>> log;
    std::size_t accepted = 0;

    Handler handler;

    // Logs the request and chooses its reply: a script for the path comes first, then the handler,
    // then null, which respond sends as 404. Logging comes before sending, so a test that has its
    // reply already finds the request in the log.
    std::shared_ptr<const Reply> pick(const std::string& path, RecordedRequest rec) {
        std::unique_lock l(mu);
        auto it = scripts.find(path);
        if (it == scripts.end() || it->second.seq.empty()) {
            Handler h = handler;
            if (!h) {
                log[path].push_back(std::move(rec));
                return nullptr;
            }
            log[path].push_back(rec);
            // The handler runs unlocked, so it may take its time or ask this server for its counts
            // without a deadlock. It works on a copy, in case handle() replaces it meanwhile.
            l.unlock();
            auto r = h(rec);
            return r ? std::make_shared<const Reply>(std::move(*r)) : nullptr;
        }
        log[path].push_back(std::move(rec));
        auto& s = it->second;
        // The last reply repeats: with two replies, `next` goes 0, 1, 2 and the index 0, 1, 1, so
        // the third request and later ones get the second reply again.
        auto r = s.seq[std::min(s.next, s.seq.size() - 1)];
        if (s.next < s.seq.size()) ++s.next;
        return r;
    }

    // Handles one connection's requests in turn until the peer leaves, the stop flag rises, a
    // request line cannot be split, or respond says to end. `buf` carries over bytes read beyond
    // one request to the next.
    void serve(int fd) {
        Conn conn(fd, ctx, stop);
        if (!conn.handshake()) return;
        std::string buf;
        char tmp[16384];
        for (;;) {
            std::size_t head_end;
            while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
                std::size_t n = conn.read(tmp, sizeof tmp);
                if (n == 0) return;
                buf.append(tmp, n);
            }
            // Keeps the blank line that ends the head, so echo_request returns the head exactly as
            // it arrived.
            std::string head = buf.substr(0, head_end + 4);
            buf.erase(0, head_end + 4);

            RecordedRequest rec;
            std::size_t line_end = head.find("\r\n");
            std::string line = head.substr(0, line_end);
            auto sp1 = line.find(' ');
            auto sp2 = line.find(' ', sp1 + 1);
            if (sp1 == std::string::npos || sp2 == std::string::npos) return;
            rec.method = line.substr(0, sp1);
            rec.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t pos = line_end + 2;
            std::uint64_t body_len = 0;
            bool expect_continue = false;
            while (pos < head.size()) {
                std::size_t e = head.find("\r\n", pos);
                // An empty line, where the next line end stands at `pos` itself, marks the end of
                // the headers.
                if (e == pos || e == std::string::npos) break;
                std::string h = head.substr(pos, e - pos);
                pos = e + 2;
                auto colon = h.find(':');
                if (colon == std::string::npos) continue;
                std::string name = h.substr(0, colon);
                std::string value = h.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
                if (iequals(name, "content-length")) body_len = std::strtoull(value.c_str(), nullptr, 10);
                if (iequals(name, "expect") && iequals(value, "100-continue")) expect_continue = true;
                rec.headers.emplace_back(std::move(name), std::move(value));
            }
            // A client that sends this header holds its body back until it is told to go on, so
            // the answer must precede the wait for the body.
            if (expect_continue && !conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
            // A request is logged only once its whole body is here; one cut off midway leaves no
            // entry.
            while (buf.size() < body_len) {
                std::size_t n = conn.read(tmp, sizeof tmp);
                if (n == 0) return;
                buf.append(tmp, n);
            }
            rec.body = buf.substr(0, body_len);
            buf.erase(0, body_len);

            // A target in absolute form (some clients send one through a tunnel) names
            // the same path as its origin form.
            std::string_view origin_form = rec.target;
            if (auto scheme = origin_form.find("://"); scheme != std::string_view::npos && !origin_form.starts_with('/')) {
                auto slash = origin_form.find('/', scheme + 3);
                origin_form = slash == std::string_view::npos ? std::string_view("/") : origin_form.substr(slash);
            }
            // Copied out before the next line moves `rec` away, because `origin_form` is a view
            // into its target. The recorded target keeps the query.
            std::string path(origin_form.substr(0, origin_form.find('?')));
            auto reply = pick(path, std::move(rec));
            if (!respond(conn, reply.get(), head)) return;
        }
    }

    // Sends one reply; false when the connection must end.
    bool respond(Conn& conn, const Reply* r, const std::string& request_head) {
        static const Reply not_found{.status = 404};
        if (!r) r = &not_found;
        if (r->head_delay.count() > 0 && !sleep_unless_stopped(r->head_delay, stop)) return false;

        std::string_view body = r->body;
        if (r->echo_request) body = request_head;
        // `body` is a view into the reply or the request head; both outlive this call.
        std::string head = "HTTP/1.1 " + std::to_string(r->status) + " " + reason_phrase(r->status) + "\r\n";
        if (!r->no_content_length)
            head += "Content-Length: " + std::to_string(r->content_length.value_or(body.size())) + "\r\n";
        for (const auto& [k, v] : r->headers) head += k + ": " + v + "\r\n";
        // Keeps the connection only when the client can tell where this reply ends. Without a
        // length, the close is what marks the end; a cut, stalled or overridden length could leave
        // the client waiting for bytes that never come.
        bool keep = !r->no_content_length && !r->close_after && !r->stall_after && !r->content_length;
        if (!keep) head += "Connection: close\r\n";
        head += "\r\n";
        if (!conn.write_all(head)) return false;

        // The length header above still announces the full body: with 1000 bytes and close_after
        // 100, the client is promised 1000 and gets 100. If both limits are set, the smaller
        // counts.
        std::size_t limit = body.size();
        if (r->close_after) limit = std::min(limit, *r->close_after);
        if (r->stall_after) limit = std::min(limit, *r->stall_after);
        std::string_view out = body.substr(0, limit);
        // Pauses between pieces but not after the last: 10 bytes at 4 a piece go out as 4, 4 and 2
        // with two pauses.
        if (r->drip_bytes > 0) {
            while (!out.empty()) {
                std::size_t n = std::min(out.size(), r->drip_bytes);
                if (!conn.write_all(out.substr(0, n))) return false;
                out.remove_prefix(n);
                if (!out.empty() && !sleep_unless_stopped(r->drip_interval, stop)) return false;
            }
        } else if (!conn.write_all(out)) {
            return false;
        }
        if (r->stall_after) {
            conn.hold();
            return false;
        }
        return keep;
    }
};

// The certificate is loaded before the Listener starts, since connection threads read `ctx`
// without a lock. The raw pointer they capture stays valid because the destructor joins them
// before `impl_` goes.
TestServer::TestServer(Mode mode, Cert cert) : impl_(std::make_unique<Impl>()) {
    impl_->mode = mode;
    if (mode == Mode::Tls) {
        const auto [cert_file, key_file] = pki().files(cert);
        impl_->ctx = SSL_CTX_new(TLS_server_method());
        if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl_->ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            die("cannot load the test certificate");
    }
    impl_->net.start([impl = impl_.get()](int fd) {
        {
            std::lock_guard l(impl->mu);
            // Counted before the handshake, so a client that refuses the certificate still counts
            // as a connection.
            ++impl->accepted;
        }
        impl->serve(fd);
    });
}

TestServer::~TestServer() {
    // Stops first: a connection thread may still be making its TLS state from the context freed
    // next.
    impl_->net.stop();
    if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::uint16_t TestServer::port() const { return impl_->net.port; }
std::string TestServer::origin() const {
    return std::string(impl_->mode == Mode::Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->net.port);
}
std::string TestServer::url(std::string_view path) const { return origin() + std::string(path); }
fs::path TestServer::ca_file() { return pki().ca; }

void TestServer::on(std::string path, Reply reply) { on(std::move(path), std::vector<Reply>{std::move(reply)}); }

// Replaces the path's earlier script and starts at its first reply; the log is kept. An empty
// sequence acts as no script, so the handler or the 404 answers again.
void TestServer::on(std::string path, std::vector<Reply> sequence) {
    Impl::Script s;
    for (auto& r : sequence) {
        if (r.pattern_size) r.body = pattern_bytes(*r.pattern_size);  // made once, served many times
        s.seq.push_back(std::make_shared<const Reply>(std::move(r)));
    }
    // Taken only after the bodies are made, so building a large one does not hold up running
    // connections.
    std::lock_guard l(impl_->mu);
    impl_->scripts[std::move(path)] = std::move(s);
}

void TestServer::handle(Handler handler) {
    std::lock_guard l(impl_->mu);
    impl_->handler = std::move(handler);
}

// Pass the path without a query: a request for "/a?x=1" counts under "/a". Unknown paths give 0.
std::size_t TestServer::count(std::string_view path) const {
    std::lock_guard l(impl_->mu);
    auto it = impl_->log.find(path);
    return it == impl_->log.end() ? 0 : it->second.size();
}

// Answers a copy, so the caller can go through it while further requests are being logged.
std::vector<RecordedRequest> TestServer::requests(std::string_view path) const {
    std::lock_guard l(impl_->mu);
    auto it = impl_->log.find(path);
    return it == impl_->log.end() ? std::vector<RecordedRequest>{} : it->second;
}

std::size_t TestServer::connections() const {
    std::lock_guard l(impl_->mu);
    return impl_->accepted;
}

// ---------------------------------------------------------------------------------------

struct ConnectProxy::Impl {
    Listener net;
    const std::atomic<bool>& stop = net.stop_flag;
    mutable std::mutex mu;
    std::vector<std::string> targets;

    // Reads the CONNECT head, opens the second socket, then passes bytes both ways until one side
    // ends or the server stops. TLS passes through unopened. The client socket stays blocking
    // here, unlike one held by a Conn.
    void tunnel(int fd) {
        std::string head;
        char buf[16384];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait_fd(fd, POLLIN, stop)) return;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // Bytes a client sent right behind its head belong to the tunnel; they are forwarded once
        // the upstream connection stands.
        std::string extra = head.substr(head.find("\r\n\r\n") + 4);
        std::string line = head.substr(0, head.find("\r\n"));
        if (line.rfind("CONNECT ", 0) != 0) {
            std::string_view no = "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            [[maybe_unused]] auto w = ::send(fd, no.data(), no.size(), MSG_NOSIGNAL);
            return;
        }
        std::string target = line.substr(8, line.find(' ', 8) - 8);
        {
            std::lock_guard l(mu);
            // Recorded before connecting, so targets that end in a 502 are listed too.
            targets.push_back(target);
        }
        auto colon = target.rfind(':');
        std::string host = target.substr(0, colon);
        int port_num = std::atoi(target.c_str() + colon + 1);
        // inet_pton takes numeric addresses only and nothing here resolves names, so this is the
        // one host name that works.
        if (host == "localhost") host = "127.0.0.1";
        int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_num));
        if (up < 0 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
            ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::string_view bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            [[maybe_unused]] auto w = ::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
            if (up >= 0) ::close(up);
            return;
        }
        // Lets stop() cut this socket as well; a send blocked on it would otherwise keep the
        // thread from being joined.
        net.track(up);
        std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        bool alive = ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ok.size());
        if (alive && !extra.empty()) alive = ::send(up, extra.data(), extra.size(), MSG_NOSIGNAL) > 0;
        while (alive && !stop.load()) {
            pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
            int r = ::poll(p, 2, kPollSlice);
            if (r < 0 && errno != EINTR) break;
            for (int i = 0; i < 2 && alive; ++i) {
                // Hang-ups and errors are read like data, so that recv reports the end; after a
                // timeout there are no events and both sides are skipped.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    alive = false;
                    break;
                }
                int to = i == 0 ? up : fd;
                const char* d = buf;
                // A send may take only part of the bytes, so the rest is offered again before the
                // buffer is reused.
                while (n > 0) {
                    ssize_t w = ::send(to, d, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                    if (w <= 0) {
                        alive = false;
                        break;
                    }
                    d += w;
                    n -= w;
                }
            }
        }
        net.untrack(up);
        ::close(up);
    }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
    impl_->net.start([impl = impl_.get()](int fd) { impl->tunnel(fd); });
}

ConnectProxy::~ConnectProxy() { impl_->net.stop(); }

std::uint16_t ConnectProxy::port() const { return impl_->net.port; }
std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->net.port); }
std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard l(impl_->mu);
    return impl_->targets;
}

// Takes a port the kernel just gave out and closes its listener, so that a connection to it finds
// nobody listening.
std::uint16_t closed_port() {
    std::uint16_t port = 0;
    int fd = listen_loopback(&port);
    ::close(fd);
    return port;
}

}  // namespace cvh::test
