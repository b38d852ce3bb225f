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

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace cvh::payload::detail {
namespace {

// Large receive pieces keep the per-piece overhead small on fast links.
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kPoolSize = 32;  // idle connections kept

// The trusted certificates, read and parsed once per process: the system's bundle (and
// its hashed folder, looked into only for an issuer the bundle lacks), plus for each
// extra CA file a store of its own. Each store is shared by every TLS connection that
// trusts that set, so a new connection costs no file reads and no parsing.
class TrustStores {
public:
    // The store for connections trusting the system's roots plus `extra_ca`; nothing when
    // it cannot be built (the next call tries again).
    X509_STORE* get(const std::filesystem::path& extra_ca) {
        std::lock_guard lock(m_);
        if (auto it = stores_.find(extra_ca); it != stores_.end()) return it->second;
        if (!system_ && !load_system()) return nullptr;
        X509_STORE* store = X509_STORE_new();
        if (!store) return nullptr;
        // Set up as libcurl sets up the store it would make for each connection itself.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
        bool ok = true;
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system_);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
            if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
                ok = ok && X509_STORE_add_cert(store, cert) == 1;
        if (ok && !capath_.empty()) ok = X509_STORE_load_path(store, capath_.c_str()) == 1;
        if (ok && !extra_ca.empty()) ok = add_pem_file(store, extra_ca);
        ERR_clear_error();
        if (!ok) {
            X509_STORE_free(store);
            return nullptr;
        }
        stores_.emplace(extra_ca, store);
        return store;
    }

private:
    bool load_system() {
        // The places libcurl was built to trust, as it would use them itself.
        CURL* probe = curl_easy_init();
        if (!probe) return false;
        char* cainfo = nullptr;
        char* capath = nullptr;
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &cainfo);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &capath);
        std::string file = cainfo ? cainfo : "";
        capath_ = capath ? capath : "";
        curl_easy_cleanup(probe);
        X509_STORE* store = X509_STORE_new();
        if (!store) return false;
        if (!file.empty() && X509_STORE_load_file(store, file.c_str()) != 1) {
            X509_STORE_free(store);
            ERR_clear_error();
            return false;
        }
        system_ = store;
        return true;
    }
    static bool add_pem_file(X509_STORE* store, const std::filesystem::path& file) {
        BIO* bio = BIO_new_file(file.c_str(), "r");
        if (!bio) return false;
        int added = 0;
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            if (X509_STORE_add_cert(store, cert) == 1) ++added;
            X509_free(cert);
        }
        BIO_free(bio);
        return added > 0;
    }

    std::mutex m_;
    X509_STORE* system_ = nullptr;  // the bundle alone, the source of every store's roots
    std::string capath_;
    std::map<std::filesystem::path, X509_STORE*> stores_;  // kept until the process ends
};

TrustStores& trust_stores() {
    static TrustStores* stores = new TrustStores;  // outlives every connection
    return *stores;
}

// Gives a new TLS connection the shared store of its trust set instead of one loaded
// from the files again.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
    X509_STORE* store = trust_stores().get(*static_cast<const std::filesystem::path*>(user));
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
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

// One share (connections, name look-ups, TLS sessions) per trust set: a connection or a
// TLS session set up trusting an extra CA must never serve a request that does not trust
// it, since a reused connection or a resumed session is not checked again. Connections
// through different proxies are told apart by libcurl itself.
class CurlPool final : public Pool {
public:
    ~CurlPool() override {
        for (auto& [trust, share] : shares_) curl_share_cleanup(share->share);
    }
    // Nothing when libcurl cannot make it; the hop then shares nothing.
    CURLSH* share_for(const std::filesystem::path& trust) {
        std::lock_guard lock(m_);
        if (auto it = shares_.find(trust); it != shares_.end()) return it->second->share;
        auto s = std::make_unique<Share>();
        if (!s->share) return nullptr;
        bool ok = curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, &Share::lock) == CURLSHE_OK &&
                  curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, &Share::unlock) == CURLSHE_OK &&
                  curl_share_setopt(s->share, CURLSHOPT_USERDATA, s.get()) == CURLSHE_OK &&
                  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (!ok) {
            curl_share_cleanup(s->share);
            return nullptr;
        }
        CURLSH* share = s->share;
        shares_.emplace(trust, std::move(s));
        return share;
    }

private:
    struct Share {
        CURLSH* share = curl_share_init();
        std::mutex locks[CURL_LOCK_DATA_LAST];
        static void lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
            static_cast<Share*>(user)->locks[d].lock();
        }
        static void unlock(CURL*, curl_lock_data d, void* user) { static_cast<Share*>(user)->locks[d].unlock(); }
    };
    std::mutex m_;
    std::map<std::filesystem::path, std::unique_ptr<Share>> shares_;
};

class CurlConnection final : public Connection {
public:
    explicit CurlConnection(CurlPool* pool) : pool_(pool) {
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
        // Every connection gets its trust set's store, parsed once for the process, in
        // place of the files libcurl would otherwise read and parse for each one.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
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
        static const std::filesystem::path no_extra_ca;
        const std::filesystem::path& trust = *hop.extra_ca ? **hop.extra_ca : no_extra_ca;
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust);
        if (pool_) curl_easy_setopt(h, CURLOPT_SHARE, pool_->share_for(trust));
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
    CurlPool* pool_;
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
    if (!p->share_for({})) return fail(network_error("cannot create the connection pool"));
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
