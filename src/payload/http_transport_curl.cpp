// The HTTP client's transport on libcurl (Linux): one easy handle per request, driven
// through a multi handle so the sending thread looks at the stop check and the watchdog
// while it waits; TLS through OpenSSL against the system's roots plus the request's
// extra CA.

#include "payload/http_transport.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include <fmt/format.h>

namespace cvh::payload::detail {
namespace {

// Large receive pieces keep the per-piece overhead small on fast links.
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kPoolSize = 32;  // idle connections kept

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

// What the callbacks of one hop share.
struct HopState {
    CURL* easy = nullptr;
    Transfer* t = nullptr;
    curl_off_t last_dl = 0, last_ul = 0;
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<HopState*>(user);
    std::size_t len = size * n;
    return s->t->head_line(std::string_view(data, len)) ? len : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<HopState*>(user);
    std::size_t len = size * n;
    return s->t->body(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), len)) ? len : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* s = static_cast<HopState*>(user);
    Transfer& t = *s->t;
    if (!t.read_timeout) return 0;
    if (!t.sent) {
        curl_off_t pre = 0;
        curl_easy_getinfo(s->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
        if (pre <= 0) return 0;  // still connecting: the connect time-out governs
        t.mark_sent();
    }
    if (dlnow != s->last_dl || ulnow != s->last_ul) {
        s->last_dl = dlnow;
        s->last_ul = ulnow;
        t.progress();
    }
    return t.watchdog_expired() ? 1 : 0;
}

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

HopTarget target_of(const UrlHandle& u) {
    std::string host = u.get(CURLUPART_HOST);
    return HopTarget{u.get(CURLUPART_URL), u.get(CURLUPART_SCHEME),
                     fmt::format("{}://{}:{}", u.get(CURLUPART_SCHEME), host, u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT)),
                     host};
}

class CurlPool final : public Pool {
public:
    CURLSH* share = curl_share_init();
    std::mutex locks[CURL_LOCK_DATA_LAST];
    ~CurlPool() override {
        if (share) curl_share_cleanup(share);
    }
    static void lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
        static_cast<CurlPool*>(user)->locks[d].lock();
    }
    static void unlock(CURL*, curl_lock_data d, void* user) { static_cast<CurlPool*>(user)->locks[d].unlock(); }
};

class CurlConnection final : public Connection {
public:
    explicit CurlConnection(CurlPool* pool) {
        if (!easy_ || !multi_) return;
        CURL* h = easy_;
        // What stays the same for every hop of the request.
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // the shared client follows them
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (pool) curl_easy_setopt(h, CURLOPT_SHARE, pool->share);
        // The proxy of each hop is named by the shared client; libcurl's own look-up of
        // the environment (and of NO_PROXY) stays off.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        // The pool's size limit is taken from the driving multi handle; its default (4
        // per transfer) would close pooled connections whenever several threads download
        // at once.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kPoolSize);
    }
    ~CurlConnection() override {
        if (multi_) curl_multi_cleanup(multi_);
        if (easy_) curl_easy_cleanup(easy_);
    }
    bool ok() const { return easy_ && multi_; }

    HopEnd run(const Hop& hop, Transfer& t) override {
        CURL* h = easy_;
        HopState state{h, &t};
        errbuf_[0] = 0;
        if (hop.connect_timeout)
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(hop.connect_timeout->count()));
        if (*hop.extra_ca) {
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &**hop.extra_ca);
        }
        curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY, hop.proxy.c_str());  // "" goes straight to the server

        HeaderSlist headers;
        for (const auto& [k, v] : hop.headers) headers.add(v.empty() ? k + ";" : k + ": " + v);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        if (!hop.body) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            if (hop.method == "POST")
                curl_easy_setopt(h, CURLOPT_POST, 1L);
            else
                curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
            headers.add("Expect:");
            if (!hop.has_content_type) headers.add("Content-Type:");  // no default form type
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, hop.time_left ? static_cast<long>(hop.time_left->count()) : 0L);

        HopEnd end;
        curl_multi_add_handle(multi_, h);
        CURLcode rc = CURLE_OK;
        for (;;) {
            if (t.request->stopped && t.request->stopped()) {
                end.stopped = true;
                break;
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi_, &running);
            if (mc != CURLM_OK) {
                curl_multi_remove_handle(multi_, h);
                end.error = curl_multi_strerror(mc);
                return end;
            }
            if (running == 0) break;
            curl_multi_poll(multi_, nullptr, 0, hop.wait_ms, nullptr);
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued))
            if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        curl_multi_remove_handle(multi_, h);
        if (end.stopped) return end;

        if (rc != CURLE_OK) end.error = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
        char* effective = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
        if (effective) end.effective_url = effective;
        if (!end.error && !t.head_done && !t.redirect) {
            long code = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
            t.head.status = static_cast<std::uint16_t>(code);
        }
        return end;
    }

private:
    CURL* easy_ = curl_easy_init();
    CURLM* multi_ = curl_multi_init();
    char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::unique_ptr<Pool>> make_pool() {
    auto p = std::make_unique<CurlPool>();
    if (!p->share) return fail(network_error("cannot create the connection pool"));
    bool ok = curl_share_setopt(p->share, CURLSHOPT_LOCKFUNC, &CurlPool::lock) == CURLSHE_OK &&
              curl_share_setopt(p->share, CURLSHOPT_UNLOCKFUNC, &CurlPool::unlock) == CURLSHE_OK &&
              curl_share_setopt(p->share, CURLSHOPT_USERDATA, p.get()) == CURLSHE_OK &&
              curl_share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) return fail(network_error("cannot set up the connection pool"));
    return std::unique_ptr<Pool>(std::move(p));
}

std::unique_ptr<Connection> open_connection(Pool* pool) {
    auto c = std::make_unique<CurlConnection>(static_cast<CurlPool*>(pool));
    if (!c->ok()) return nullptr;
    return c;
}

Result<HopTarget> parse_hop(const std::string& url) {
    UrlHandle u;
    if (!u.u || curl_url_set(u.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return fail(network_error("cannot read the URL of a redirect"));
    return target_of(u);
}

Result<HopTarget> resolve_redirect(const std::string& base, const std::string& location) {
    UrlHandle u;
    if (!u.u || curl_url_set(u.u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return fail(network_error("cannot read the URL of a redirect"));
    // The same flags libcurl uses when it follows a Location itself.
    if (auto rc = curl_url_set(u.u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
        rc != CURLUE_OK)
        return fail(network_error(fmt::format("invalid redirect location: {}", curl_url_strerror(rc))));
    return target_of(u);
}

}  // namespace cvh::payload::detail
