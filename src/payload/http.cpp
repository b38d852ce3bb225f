#include "payload/http.hpp"

#include "core/text.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "payload/sha256.hpp"

namespace cvh::payload {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Large receive pieces keep the per-piece overhead small on fast links.
constexpr long kReceiveBuffer = 256 * 1024;
constexpr int kMaxRedirects = 10;
constexpr long kPoolSize = 32;  // idle connections kept
// A redirect's body is read and dropped so its connection can be reused; past this much
// the connection is given up instead.
constexpr std::uint64_t kRedirectBodyLimit = 64 * 1024;
// How often a transfer with a stop check looks at it while nothing arrives.
constexpr int kStopCheckMs = 100;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

LauncherError network_error(std::string_view what) { return err::Network{std::string(what)}; }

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

// libcurl reads only some of these itself (never upper-case HTTP_PROXY), so every request
// names its proxy explicitly and libcurl's own look-up is switched off.
std::string proxy_for(std::string_view url) {
    std::string p;
    if (ascii_istarts_with(url, "https://"))
        p = env_either("https_proxy", "HTTPS_PROXY");
    else if (ascii_istarts_with(url, "http://"))
        p = env_either("http_proxy", "HTTP_PROXY");
    if (p.empty()) p = env_either("all_proxy", "ALL_PROXY");
    return p;
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* file = static_cast<const std::filesystem::path*>(user);
    BIO* bio = BIO_new_file(file->c_str(), "r");
    if (!bio) return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
        ++added;
    }
    BIO_free(bio);
    ERR_clear_error();
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Everything the callbacks of one hop share.
struct Transfer {
    CURL* easy = nullptr;
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    const HttpRequest* request = nullptr;
    std::optional<milliseconds> read_timeout;  // none: no watchdog

    ResponseHead head;        // the response being received
    bool head_done = false;
    bool redirect = false;    // a 3xx with a Location: its body is dropped, the next hop follows
    bool redirect_cut = false;  // its body was too long to read through
    std::uint64_t redirect_body = 0;
    bool want_body = true;
    bool dropped = false;     // the head handler declined the body
    bool timed_out = false;
    std::optional<LauncherError> handler_error;
    std::uint64_t received = 0;  // body bytes handed on

    bool sent = false;        // the request is on its way; the watchdog runs
    Clock::time_point last_progress = Clock::now();
    curl_off_t last_dl = 0, last_ul = 0;

    void progress() { last_progress = Clock::now(); }

    // Hands the finished head to the handler; false when the transfer must stop.
    bool finish_head() {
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
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    t->progress();
    if (t->head_done || t->redirect) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (ascii_istarts_with(line, "HTTP/")) {
        t->head = ResponseHead{};
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto code = parse_length(line.substr(sp + 1, 3));
            t->head.status = static_cast<std::uint16_t>(code.value_or(0));
        }
        return len;
    }
    if (line.empty()) {
        int s = t->head.status;
        if (s >= 100 && s < 200) return len;  // an interim answer
        if (auto location = t->head.header("location"); s >= 300 && s < 400 && location && !location->empty()) {
            t->redirect = true;  // followed by send, hop by hop
            return len;
        }
        return t->finish_head() ? len : 0;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    t->progress();
    if (t->redirect) {
        t->redirect_body += len;
        if (t->redirect_body <= kRedirectBodyLimit) return len;
        t->redirect_cut = true;
        return 0;
    }
    if (!t->head_done && !t->finish_head()) return 0;
    if (!t->want_body) return 0;
    if (len == 0) return len;
    if (*t->on_chunk) {
        auto st = (*t->on_chunk)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), len));
        if (!st) {
            t->handler_error = std::move(st.error());
            return 0;
        }
    }
    t->received += len;
    if (t->request->progress) t->request->progress(t->received, t->head.content_length);
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->read_timeout) return 0;
    auto now = Clock::now();
    if (!t->sent) {
        curl_off_t pre = 0;
        curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
        if (pre <= 0) return 0;  // still connecting: the connect time-out governs
        t->sent = true;
        t->last_progress = now;
    }
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->last_progress = now;
    }
    if (now - t->last_progress > *t->read_timeout) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

struct EasyHandle {
    CURL* h = curl_easy_init();
    ~EasyHandle() {
        if (h) curl_easy_cleanup(h);
    }
};
struct MultiHandle {
    CURLM* m = curl_multi_init();
    ~MultiHandle() {
        if (m) curl_multi_cleanup(m);
    }
};
struct HeaderSlist {
    curl_slist* list = nullptr;
    void add(const std::string& line) {
        if (auto* l = curl_slist_append(list, line.c_str())) list = l;
    }
    ~HeaderSlist() { curl_slist_free_all(list); }
};

struct UrlHandle {
    CURLU* u = curl_url();
    ~UrlHandle() {
        if (u) curl_url_cleanup(u);
    }
    std::string get(CURLUPart part, unsigned flags = 0) const {
        char* v = nullptr;
        if (curl_url_get(u, part, &v, flags) != CURLUE_OK) return {};
        std::string out(v);
        curl_free(v);
        return out;
    }
};

// Where a redirect leads, resolved against the URL that answered it.
struct HopTarget {
    std::string url;
    std::string scheme;  // lower case
    std::string origin;  // scheme, host and port
};

std::string origin_of(const UrlHandle& u) {
    return fmt::format("{}://{}:{}", u.get(CURLUPART_SCHEME), u.get(CURLUPART_HOST),
                       u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

Result<HopTarget> parse_hop(const std::string& url) {
    UrlHandle u;
    if (!u.u || curl_url_set(u.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return fail(network_error("cannot read the URL of a redirect"));
    return HopTarget{u.get(CURLUPART_URL), u.get(CURLUPART_SCHEME), origin_of(u)};
}

Result<HopTarget> resolve_redirect(const std::string& base, const std::string& location) {
    UrlHandle u;
    if (!u.u || curl_url_set(u.u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return fail(network_error("cannot read the URL of a redirect"));
    // The same flags libcurl uses when it follows a Location itself.
    if (auto rc = curl_url_set(u.u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
        rc != CURLUE_OK)
        return fail(network_error(fmt::format("invalid redirect location: {}", curl_url_strerror(rc))));
    return HopTarget{u.get(CURLUPART_URL), u.get(CURLUPART_SCHEME), origin_of(u)};
}

// Credentials are meant for the origin they were written for; a redirect elsewhere
// goes on without them.
bool is_credential(std::string_view name) { return ascii_iequals(name, "authorization") || ascii_iequals(name, "cookie"); }

// A large body lands in memory the process has never touched; asking for huge pages turns
// one page fault per 4 KiB into one per 2 MiB, which is most of the cost of holding a big
// download in memory.
void prefer_huge_pages(std::uint8_t* data, std::size_t size) {
    constexpr std::uintptr_t huge = 2u << 20;
    if (size < 4 * huge) return;
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The download's own file beside its target: written first, renamed over the target
// once complete, and removed if it never gets there.
struct PartFile {
    std::filesystem::path path;
    int fd = -1;
    bool placed = false;

    Status create(const std::filesystem::path& target) {
        static std::atomic<std::uint64_t> counter{0};
        for (int tries = 0;; ++tries) {
            auto name = fmt::format("{}.{}-{}.part", target.string(), ::getpid(), counter.fetch_add(1));
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                path = std::move(name);
                return {};
            }
            if (errno != EEXIST || tries >= 100) return fail(error_from_errno(errno));
        }
    }
    Status write(std::span<const std::uint8_t> piece) const {
        while (!piece.empty()) {
            ssize_t w = ::write(fd, piece.data(), piece.size());
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(error_from_errno(errno));
            }
            piece = piece.subspan(static_cast<std::size_t>(w));
        }
        return {};
    }
    // Flushes the file to disk, closes it and renames it over the target.
    Status place(const std::filesystem::path& target) {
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
Status sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(error_from_errno(errno));
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0 && e != EINVAL) return fail(error_from_errno(e));  // EINVAL: cannot sync a folder here
    return {};
}

}  // namespace

struct HttpClient::Shared {
    ClientSettings settings;
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
    static void lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[d].lock();
    }
    static void unlock(CURL*, curl_lock_data d, void* user) { static_cast<Shared*>(user)->locks[d].unlock(); }
};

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
    s->share = curl_share_init();
    if (!s->share) return fail(network_error("cannot create the connection pool"));
    bool ok = curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
              curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
              curl_share_setopt(s->share, CURLSHOPT_USERDATA, s.get()) == CURLSHE_OK &&
              curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) return fail(network_error("cannot set up the connection pool"));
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

    EasyHandle easy;
    MultiHandle multi;
    if (!easy.h || !multi.m) return fail(network_error("cannot create a transfer"));
    CURL* h = easy.h;

    // What stays the same for every hop of the request.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, so that each hop gets the proxy of its own
    // URL and no hop goes from https back to plain http.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (shared_->share) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    if (connect_timeout) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout->count()));
    std::string no_proxy = env_either("no_proxy", "NO_PROXY");
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    if (req.extra_ca) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*req.extra_ca);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);

    // Driving the transfer ourselves wakes libcurl often enough that the watchdog in the
    // progress callback fires close to its time even while nothing arrives, and that a
    // stop is seen promptly.
    int wait_ms = 200;
    if (read_timeout) wait_ms = static_cast<int>(std::clamp<long long>(read_timeout->count() / 4, 5, 200));
    if (req.stopped) wait_ms = std::min(wait_ms, kStopCheckMs);
    // The pool's size limit is taken from the driving multi handle; its default (4 per
    // transfer) would close pooled connections whenever several threads download at once.
    curl_multi_setopt(multi.m, CURLMOPT_MAXCONNECTS, kPoolSize);

    const auto started = Clock::now();
    std::string url = req.url;
    std::string method = req.method;
    bool credentials = true;     // the hop goes to the first URL's origin
    bool https_only = false;     // a hop was https: every later one must be too
    std::optional<std::string> first_origin;
    for (int redirects = 0;; ++redirects) {
        Transfer t;
        t.easy = h;
        t.on_head = &on_head;
        t.on_chunk = &on_chunk;
        t.request = &req;
        t.read_timeout = read_timeout;
        errbuf[0] = 0;

        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        std::string proxy = proxy_for(url);
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" switches libcurl's own look-up off

        HeaderSlist headers;
        bool has_content_type = false;
        for (const auto& [k, v] : req.headers) {
            if (!credentials && is_credential(k)) continue;
            headers.add(v.empty() ? k + ";" : k + ": " + v);
            if (ascii_iequals(k, "content-type")) has_content_type = true;
        }
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            if (method == "POST")
                curl_easy_setopt(h, CURLOPT_POST, 1L);
            else
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            headers.add("Expect:");
            if (!has_content_type) headers.add("Content-Type:");  // no default form type
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        if (total_timeout) {
            // The limit holds for the whole request, redirects included.
            auto left = *total_timeout - std::chrono::duration_cast<milliseconds>(Clock::now() - started);
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
        }

        curl_multi_add_handle(multi.m, h);
        CURLcode rc = CURLE_OK;
        bool stopped = false;
        for (;;) {
            if (req.stopped && req.stopped()) {
                stopped = true;
                break;
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi.m, &running);
            if (mc != CURLM_OK) {
                curl_multi_remove_handle(multi.m, h);
                return fail(network_error(curl_multi_strerror(mc)));
            }
            if (running == 0) break;
            curl_multi_poll(multi.m, nullptr, 0, wait_ms, nullptr);
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.m, &queued))
            if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        curl_multi_remove_handle(multi.m, h);

        if (stopped) return fail(err::Message{"stopped"});
        if (t.timed_out)
            return fail(network_error(fmt::format("timed out: nothing received for {}", duration_text(*t.read_timeout))));
        if (t.handler_error) return fail(std::move(*t.handler_error));
        if (t.dropped) return std::move(t.head);

        if (t.redirect) {
            if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.redirect_cut))
                return fail(network_error(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
            if (redirects == kMaxRedirects)
                return fail(network_error(fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
            char* effective = nullptr;
            curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
            std::string here = effective ? effective : url;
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

        if (rc != CURLE_OK) return fail(network_error(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
        if (!t.head_done) {
            long code = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
            t.head.status = static_cast<std::uint16_t>(code);
            if (!t.finish_head() && t.handler_error) return fail(std::move(*t.handler_error));
        }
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
    if (check.sha256_hex) hasher.emplace();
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
            if (h.content_length && *h.content_length > cap) return fail(too_large());
            if (h.content_length && check.size && *h.content_length != *check.size)
                return fail(wrong_size(*h.content_length));
            if (auto st = part.create(file); !st) return fail(std::move(st.error()));
            return true;
        },
        [&](std::span<const std::uint8_t> piece) -> Status {
            if (piece.size() > cap - received) return fail(too_large());
            received += piece.size();
            if (hasher) hasher->update(piece);
            return part.write(piece);
        });
    if (!head) return head;
    if (part.fd < 0) return head;  // not a 2xx: nothing was written
    if (check.size && received != *check.size) return fail(wrong_size(received));
    if (hasher) {
        std::string found = hasher->hex_final();
        if (ascii_lower(*check.sha256_hex) != found) return fail(err::HashMismatch{file.string(), *check.sha256_hex, found});
    }
    if (auto st = part.place(file); !st) return fail(std::move(st.error()));
    if (auto st = sync_folder(file.parent_path()); !st) return fail(std::move(st.error()));
    return head;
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
