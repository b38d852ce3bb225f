#include "payload/http.hpp"

#include "core/page_buffer.hpp"
#include "core/temp_siblings.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "payload/http_transport.hpp"
#include "payload/sha256.hpp"

// What a request does between its first hop and its answer, the same on every system:
// redirects, proxies, credentials, the watchdog, the stop and the body caps. The hop
// itself is the system's transport (payload/http_transport.hpp).

namespace cvh::payload {
namespace detail {

LauncherError network_error(std::string_view what) { return err::Network{std::string(what)}; }

// A redirect's body is read and dropped so its connection can be reused; past this much
// the connection is given up instead.
constexpr std::uint64_t kRedirectBodyLimit = 64 * 1024;

std::optional<std::uint64_t> parse_length(std::string_view v) {
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

bool Transfer::watchdog_expired() {
    if (!read_timeout || !sent) return false;
    if (Clock::now() - last_progress <= *read_timeout) return false;
    timed_out = true;
    return true;
}

bool Transfer::finish_head() {
    head_done = true;
    if (auto cl = head.header("content-length"); cl && !head.header("transfer-encoding"))
        head.content_length = parse_length(*cl);
    if (!*on_head) return true;
    auto r = (*on_head)(head);
    if (!r) {
        handler_error = std::move(r.error());
        return false;
    }
    want_body = *r;
    if (!want_body) dropped = true;
    return want_body;
}

bool Transfer::head_line(std::string_view line) {
    progress();
    if (head_done || redirect) return true;  // trailers
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (ascii_istarts_with(line, "HTTP/")) {
        head = ResponseHead{};
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto code = parse_length(line.substr(sp + 1, 3));
            head.status = static_cast<std::uint16_t>(code.value_or(0));
        }
        return true;
    }
    if (line.empty()) {
        int s = head.status;
        if (s >= 100 && s < 200) return true;  // an interim answer
        if (auto location = head.header("location"); s >= 300 && s < 400 && location && !location->empty()) {
            redirect = true;  // followed by send, hop by hop
            return true;
        }
        return finish_head();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return true;
}

bool Transfer::body(std::span<const std::uint8_t> piece) {
    progress();
    if (redirect) {
        redirect_body += piece.size();
        if (redirect_body <= kRedirectBodyLimit) return true;
        redirect_cut = true;
        return false;
    }
    if (!head_done && !finish_head()) return false;
    if (!want_body) return false;
    if (piece.empty()) return true;
    if (*on_chunk) {
        auto st = (*on_chunk)(piece);
        if (!st) {
            handler_error = std::move(st.error());
            return false;
        }
    }
    received += piece.size();
    if (request->progress) request->progress(received, head.content_length);
    if (request->stopped && request->stopped()) {
        stopped = true;
        return false;
    }
    return true;
}

}  // namespace detail

namespace {

using namespace detail;

constexpr int kMaxRedirects = 10;
// How often a transfer with a stop check looks at it while nothing arrives.
constexpr int kStopCheckMs = 100;

std::string duration_text(milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

// Header names are tokens; values may not hold CR, LF, NUL or other controls (a tab is
// fine). libcurl would pass a CR LF inside a value through and split the header.
std::optional<std::string> bad_header(const HeaderList& headers) {
    static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
    for (const auto& [name, value] : headers) {
        bool ok = !name.empty();
        for (unsigned char c : name)
            if (c <= 32 || c >= 127 || separators.find(static_cast<char>(c)) != std::string_view::npos) ok = false;
        if (!ok) return fmt::format("invalid request header name \"{}\"", name);
        for (unsigned char c : value)
            if ((c < 32 && c != '\t') || c == 127)
                return fmt::format("request header {} holds a character that is not allowed", name);
    }
    return std::nullopt;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string env_either(const char* lower_name, const char* upper_name) {
    std::string v = env(lower_name);
    return v.empty() ? env(upper_name) : v;
}

// An IPv4 address in dotted form, as a number.
std::optional<std::uint32_t> ipv4(std::string_view s) {
    std::uint32_t out = 0;
    int parts = 0;
    while (parts < 4) {
        std::size_t i = 0;
        std::uint32_t n = 0;
        while (i < s.size() && i < 3 && s[i] >= '0' && s[i] <= '9') n = n * 10 + static_cast<std::uint32_t>(s[i++] - '0');
        if (i == 0 || n > 255) return std::nullopt;
        out = out << 8 | n;
        s.remove_prefix(i);
        if (++parts < 4) {
            if (s.empty() || s.front() != '.') return std::nullopt;
            s.remove_prefix(1);
        }
    }
    if (!s.empty()) return std::nullopt;
    return out;
}

// Whether NO_PROXY (comma-separated: "*", host names that also cover their subdomains,
// with or without a leading dot, IPv4 addresses and IPv4/bits ranges) exempts the host.
bool no_proxy_matches(std::string_view host, std::string_view list) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        if (entry == "*") return true;
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        if (entry.empty()) continue;
        if (auto slash = entry.find('/'); slash != std::string_view::npos) {
            auto net = ipv4(entry.substr(0, slash));
            auto bits = parse_length(entry.substr(slash + 1));
            auto addr = ipv4(host);
            if (net && addr && bits && *bits <= 32) {
                std::uint32_t mask = *bits == 0 ? 0 : ~std::uint32_t{0} << (32 - *bits);
                if ((*net & mask) == (*addr & mask)) return true;
            }
            continue;
        }
        if (ascii_iequals(host, entry)) return true;
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            ascii_iequals(host.substr(host.size() - entry.size()), entry))
            return true;
    }
    return false;
}

// The proxy for one hop, from the environment only (never the system's own settings):
// HTTPS_PROXY for https, HTTP_PROXY for http, else ALL_PROXY; none for a host that
// NO_PROXY names. Empty: straight to the server.
std::string proxy_for(const HopTarget& hop) {
    if (no_proxy_matches(hop.host, env_either("no_proxy", "NO_PROXY"))) return {};
    std::string p;
    if (hop.scheme == "https")
        p = env_either("https_proxy", "HTTPS_PROXY");
    else if (hop.scheme == "http")
        p = env_either("http_proxy", "HTTP_PROXY");
    if (p.empty()) p = env_either("all_proxy", "ALL_PROXY");
    return p;
}

// Credentials are meant for the origin they were written for; a redirect elsewhere
// goes on without them.
bool is_credential(std::string_view name) { return ascii_iequals(name, "authorization") || ascii_iequals(name, "cookie"); }

// A large body lands in memory the process has never touched; asking for huge pages turns
// one page fault per 4 KiB into one per 2 MiB, which is most of the cost of holding a big
// download in memory.
void prefer_huge_pages([[maybe_unused]] std::uint8_t* data, [[maybe_unused]] std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = 2u << 20;
    if (size < 4 * huge) return;
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// A part file's name: the target's, then the writing process's id and a counter of its
// own, so that a sweep can tell a dead launcher's leftovers from a running one's.
std::filesystem::path part_file_path(const std::filesystem::path& target, std::uint64_t n) {
    std::filesystem::path name = target;
    name += fmt::format(".{}-{}.part", static_cast<long>(::getpid()), n);
    return name;
}

// The writer's id in a part file's name when it is one, of a target named `target_name`
// (any target's when empty).
std::optional<std::string_view> part_file_writer(std::string_view name, std::string_view target_name) {
    constexpr std::string_view suffix = ".part";
    if (!name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    const auto dash = name.rfind('-');
    const auto dot = name.rfind('.', dash);
    if (dash == std::string_view::npos || dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view pid = name.substr(dot + 1, dash - dot - 1);
    if (!is_all_digits(pid) || !is_all_digits(name.substr(dash + 1))) return std::nullopt;
    if (!target_name.empty() && name.substr(0, dot) != target_name) return std::nullopt;
    return pid;
}

bool remove_if_leftover(const std::filesystem::directory_entry& entry, std::string_view target_name) {
    const std::string name = entry.path().filename().string();
    const auto pid = part_file_writer(name, target_name);
    if (!pid || writer_running(*pid)) return false;
    // A link or a folder of that name is not a download's.
    std::error_code ec;
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) return false;
    return std::filesystem::remove(entry.path(), ec);
}

// How much of a body a download gathers before it writes: the transport hands the body
// over in the pieces it received (16 KiB with TLS), out of a buffer that starts wherever its
// allocator put it. Gathered in a page-aligned buffer and written a whole number of pages
// at a time, every write copies from an aligned start to an aligned place in the file, in
// an eighth of the calls. As large as the hash's read piece, for the same reason: still in
// the core's own cache when it is written.
constexpr std::size_t kWritePiece = 128 * 1024;

// The download's own file beside its target: written first, renamed over the target
// once complete, and removed if it never gets there.
struct PartFile {
    std::filesystem::path path;
    int fd = -1;
    bool placed = false;
    PageBuffer pending;
    std::size_t held = 0;  // bytes of `pending` not yet written

    Status create(const std::filesystem::path& target) {
        static std::atomic<std::uint64_t> counter{0};
        for (int tries = 0;; ++tries) {
            // A path, not a narrow string: on Windows only the wide open is the binary one,
            // and a folder name outside the ANSI code page survives only in it.
            std::filesystem::path name = part_file_path(target, counter.fetch_add(1));
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                path = std::move(name);
                pending = PageBuffer(kWritePiece);
                return {};
            }
            if (errno != EEXIST || tries >= 100) return fail(error_from_errno(errno));
        }
    }
    Status write(std::span<const std::uint8_t> piece) {
        while (!piece.empty()) {
            const std::size_t n = std::min(piece.size(), pending.size() - held);
            std::memcpy(pending.data() + held, piece.data(), n);
            held += n;
            piece = piece.subspan(n);
            if (held == pending.size()) CVH_TRY(write_pending());
        }
        return {};
    }
    Status write_pending() {
        std::span<const std::uint8_t> left(pending.data(), held);
        while (!left.empty()) {
            ssize_t w = ::write(fd, left.data(), left.size());
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(error_from_errno(errno));
            }
            left = left.subspan(static_cast<std::size_t>(w));
        }
        held = 0;
        return {};
    }
    // Flushes the file to disk, closes it and renames it over the target.
    Status place(const std::filesystem::path& target) {
        CVH_TRY(write_pending());
        if (::fsync(fd) != 0) return fail(error_from_errno(errno));
        int f = fd;
        fd = -1;
        if (::close(f) != 0) return fail(error_from_errno(errno));
        if (::rename(path.c_str(), target.c_str()) != 0) return fail(error_from_errno(errno));
        placed = true;
        return {};
    }
    ~PartFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty() && !placed) ::unlink(path.c_str());
    }
};

// Makes a rename in the folder durable.
Status sync_folder([[maybe_unused]] const std::filesystem::path& folder) {
#ifdef _WIN32
    return {};  // Windows has no folder flush; the replacing rename is written through
#else
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(error_from_errno(errno));
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0 && e != EINVAL) return fail(error_from_errno(e));  // EINVAL: cannot sync a folder here
    return {};
#endif
}

}  // namespace

struct HttpClient::Shared {
    ClientSettings settings;
    std::shared_ptr<Pool> pool;  // none: nothing is shared between requests
};

namespace {

// The one pool of the process: every pooled client sends through it, whatever its own
// time-outs, so that each server's connections serve all of their callers. Kept past the
// end of main, since a detached thread may still be sending.
Result<std::shared_ptr<Pool>> process_pool() {
    static std::mutex m;
    static auto* pool = new std::shared_ptr<Pool>;
    std::lock_guard lock(m);
    if (!*pool) {
        auto made = make_pool();
        if (!made) return fail(std::move(made.error()));
        *pool = std::move(*made);
    }
    return *pool;
}

}  // namespace

ClientSettings download_client_settings() {
    return ClientSettings{.connect_timeout = milliseconds(10'000), .read_timeout = milliseconds(30'000),
                          .total_timeout = std::nullopt};
}

HttpRequest make_get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

HttpRequest& no_cache_header(HttpRequest& request) {
    if (!request.build_error) request.headers.emplace_back("Cache-Control", "no-cache");
    return request;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return v;
    return std::nullopt;
}

Result<HttpClient> HttpClient::create(ClientSettings settings) {
    global_init();
    auto s = std::make_shared<Shared>();
    s->settings = settings;
    auto pool = process_pool();
    if (!pool) return fail(std::move(pool.error()));
    s->pool = std::move(*pool);
    return HttpClient(std::move(s));
}

HttpClient HttpClient::unpooled(ClientSettings settings) {
    global_init();
    auto s = std::make_shared<Shared>();
    s->settings = settings;
    return HttpClient(std::move(s));
}

const ClientSettings& HttpClient::settings() const { return shared_->settings; }

Result<ResponseHead> HttpClient::send(const HttpRequest& req, const HeadHandler& on_head,
                                      const ChunkHandler& on_chunk) const {
    if (req.build_error) return fail(network_error(*req.build_error));
    if (auto bad = bad_header(req.headers)) return fail(network_error(*bad));

    const ClientSettings& cs = shared_->settings;
    auto connect_timeout = req.timeouts.connect_timeout ? req.timeouts.connect_timeout : cs.connect_timeout;
    auto read_timeout = req.timeouts.read_timeout ? req.timeouts.read_timeout : cs.read_timeout;
    auto total_timeout = req.timeouts.total_timeout ? req.timeouts.total_timeout : cs.total_timeout;

    auto connection = open_connection(shared_->pool.get());
    if (!connection) return fail(network_error("cannot create a transfer"));

    // The transport wakes often enough that the watchdog fires close to its time even
    // while nothing arrives, and that a stop is seen promptly.
    int wait_ms = 200;
    if (read_timeout) wait_ms = static_cast<int>(std::clamp<long long>(read_timeout->count() / 4, 5, 200));
    if (req.stopped) wait_ms = std::min(wait_ms, kStopCheckMs);

    const auto started = Clock::now();
    std::string url = req.url;
    std::string method = req.method;
    bool credentials = true;     // the hop goes to the first URL's origin
    bool https_only = false;     // a hop was https: every later one must be too
    std::optional<std::string> first_origin;
    for (int redirects = 0;; ++redirects) {
        Transfer t;
        t.on_head = &on_head;
        t.on_chunk = &on_chunk;
        t.request = &req;
        t.read_timeout = read_timeout;

        // Redirects are followed here, hop by hop, so that each hop gets the proxy of its
        // own URL and no hop goes from https back to plain http.
        Hop hop;
        hop.url = url;
        hop.method = method;
        if (auto target = parse_hop(url)) hop.proxy = proxy_for(*target);
        for (const auto& [k, v] : req.headers) {
            if (!credentials && is_credential(k)) continue;
            hop.headers.emplace_back(k, v);
            if (ascii_iequals(k, "content-type")) hop.has_content_type = true;
        }
        if (method != "GET") hop.body = &req.body;
        hop.connect_timeout = connect_timeout;
        if (total_timeout) {
            // The limit holds for the whole request, redirects included.
            auto left = *total_timeout - std::chrono::duration_cast<milliseconds>(Clock::now() - started);
            hop.time_left = std::max(left, milliseconds(1));
        }
        hop.extra_ca = &req.extra_ca;
        hop.wait_ms = wait_ms;

        HopEnd end = connection->run(hop, t);

        if (end.stopped || t.stopped) return fail(err::Message{"stopped"});
        if (t.timed_out)
            return fail(network_error(fmt::format("timed out: nothing received for {}", duration_text(*t.read_timeout))));
        if (t.handler_error) return fail(std::move(*t.handler_error));
        if (t.dropped) return std::move(t.head);

        if (t.redirect) {
            if (end.error && !t.redirect_cut) return fail(network_error(*end.error));
            if (redirects == kMaxRedirects)
                return fail(network_error(fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
            std::string here = end.effective_url.empty() ? url : end.effective_url;
            auto this_hop = parse_hop(here);
            if (!this_hop) return fail(std::move(this_hop.error()));
            if (!first_origin) first_origin = this_hop->origin;
            if (this_hop->scheme == "https") https_only = true;
            auto next = resolve_redirect(here, *t.head.header("location"));
            if (!next) return fail(std::move(next.error()));
            if (next->scheme != "http" && next->scheme != "https")
                return fail(network_error(fmt::format("redirect to a {} URL refused", next->scheme)));
            if (https_only && next->scheme != "https") return fail(network_error("redirect from https to http refused"));
            credentials = next->origin == *first_origin;
            // 303 asks for a GET of the new place; so do 301 and 302 after a POST, as
            // browsers do. 307 and 308 repeat the request as it was.
            auto status = t.head.status;
            if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST"))
                method = "GET";
            url = std::move(next->url);
            continue;
        }

        if (end.error) return fail(network_error(*end.error));
        if (!t.head_done && !t.finish_head() && t.handler_error) return fail(std::move(*t.handler_error));
        return std::move(t.head);
    }
}

Result<Response> HttpClient::fetch(const HttpRequest& req, std::uint64_t max_body) const {
    Response out;
    auto too_large = [&] { return LauncherError{err::Message{fmt::format("{} is larger than expected", req.url)}}; };
    auto head = send(
        req,
        [&](const ResponseHead& h) -> Result<bool> {
            if (h.status < 200 || h.status > 299) return false;
            if (h.content_length) {
                if (*h.content_length > max_body) return fail(too_large());
                out.body.reserve(static_cast<std::size_t>(*h.content_length));
                prefer_huge_pages(out.body.data(), out.body.capacity());
            }
            return true;
        },
        [&](std::span<const std::uint8_t> piece) -> Status {
            if (piece.size() > max_body - out.body.size()) return fail(too_large());
            out.body.insert(out.body.end(), piece.begin(), piece.end());
            return {};
        });
    if (!head) return fail(std::move(head.error()));
    out.head = std::move(*head);
    return out;
}

Result<ResponseHead> HttpClient::download_to_file(const HttpRequest& req, const std::filesystem::path& file,
                                                  std::uint64_t max_body, const DownloadCheck& check) const {
    PartFile part;
    std::optional<Sha256> hasher;
    if (check.sha256_hex || check.accept) hasher.emplace();
    std::uint64_t received = 0;
    // A body beyond its expected size is as wrong as one beyond the cap.
    const std::uint64_t cap = check.size ? std::min(max_body, *check.size) : max_body;
    auto too_large = [&] { return LauncherError{err::Message{fmt::format("{} is larger than expected", req.url)}}; };
    auto wrong_size = [&](std::uint64_t found) {
        return LauncherError{err::Message{fmt::format("{}: expected {} bytes, got {}", file.string(), *check.size, found)}};
    };
    auto head = send(
        req,
        [&](const ResponseHead& h) -> Result<bool> {
            if (h.status < 200 || h.status > 299) return false;
            // With an `accept`, an announced overrun is read up to its first byte past the
            // cap and judged below.
            if (h.content_length && *h.content_length > cap && !check.accept) return fail(too_large());
            if (h.content_length && check.size && *h.content_length != *check.size)
                return fail(wrong_size(*h.content_length));
            if (auto st = part.create(file); !st) return fail(std::move(st.error()));
            return true;
        },
        [&](std::span<const std::uint8_t> piece) -> Status {
            if (piece.size() > cap - received) {
                // A caller whose own rule decides names the fault with what was read to find
                // it: the bytes up to the cap and one more, and their digest. Nothing later is
                // read, and the body is too large whatever the rule says.
                if (check.accept && hasher) {
                    hasher->update(piece.first(static_cast<std::size_t>(cap - received) + 1));
                    CVH_TRY(check.accept(cap + 1, hasher->hex_final()));
                }
                return fail(too_large());
            }
            received += piece.size();
            if (hasher) hasher->update(piece);
            return part.write(piece);
        });
    if (!head) return head;
    if (part.fd < 0) return head;  // not a 2xx: nothing was written
    if (check.size && received != *check.size) return fail(wrong_size(received));
    if (hasher) {
        std::string found = hasher->hex_final();
        if (check.sha256_hex && ascii_lower(*check.sha256_hex) != found)
            return fail(err::HashMismatch{file.string(), *check.sha256_hex, found});
        if (check.accept) CVH_TRY(check.accept(received, found));
    }
    if (auto st = part.place(file); !st) return fail(std::move(st.error()));
    if (auto st = sync_folder(file.parent_path()); !st) return fail(std::move(st.error()));
    return head;
}

std::size_t remove_leftover_parts(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (remove_if_leftover(*it, {})) ++removed;
    return removed;
}

std::size_t remove_leftover_parts_of(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    const std::string target_name = file.filename().string();
    if (target_name.empty()) return 0;
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(file.parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (remove_if_leftover(*it, target_name)) ++removed;
    return removed;
}

const HttpClient& shared_download_client() {
    static const HttpClient client = [] {
        auto settings = download_client_settings();
        auto pooled = HttpClient::create(settings);
        // Without a pool the client still applies the same time-outs to every request.
        return pooled ? std::move(*pooled) : HttpClient::unpooled(settings);
    }();
    return client;
}

}  // namespace cvh::payload
