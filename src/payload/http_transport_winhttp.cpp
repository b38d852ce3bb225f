// The HTTP client's transport on WinHTTP (Windows), in asynchronous mode: the sending
// thread waits for each step's completion in short slices and looks at the stop check,
// the watchdog and the time-outs in between, closing the request to end it.
//
// A closed request may still have an operation under way (Wine finishes a blocked read
// only when the server sends or goes), so everything WinHTTP may still touch (the body
// being sent, the read buffer, the callback's state) belongs to the request's state,
// which the last callback (HANDLE_CLOSING) frees once the sending thread has left it.
// Nobody waits for a closed request to go.
//
// The connect time-out covers the time until the request's bytes are written
// (REQUEST_SENT): Wine reads the answer's head before it completes the send, so the
// watchdog starts there, not at the send's completion.
//
// TLS: WinHTTP checks the certificate's dates and name, but "unknown CA" is ignored and
// the chain is checked here instead, with a chain engine whose only roots are the ones
// built into the program (Debian's ca-certificates bundle when it was built) plus the
// request's extra CA; the system's own root store plays no part. The check runs when the
// connection is up and before the request goes out (SENDING_REQUEST); a server that
// fails it has its request closed there, and nothing it answers is read. Windows sends
// nothing more on that connection; Wine has built the request's bytes before that
// callback and writes them after it whatever it does.
//
// Proxies: only what the shared client chose from the environment; WinHTTP is told "no
// proxy" otherwise, so neither the system's settings nor WinHTTP's own look-up of
// http_proxy (Wine has one) is used.

#include "payload/http_transport.hpp"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/page_buffer.hpp"
#include "core/text.hpp"
#include "platform/windows/wide.hpp"

namespace cvh::payload {
extern const char kRootCertsPem[];
extern const std::size_t kRootCertsPem_size;
}  // namespace cvh::payload

namespace cvh::payload::detail {
namespace {

using platform::windows::error_text;
using platform::windows::to_utf8;
using platform::windows::to_wide;

constexpr DWORD kReceiveBuffer = 256 * 1024;

// --- The trusted roots --------------------------------------------------------------

// Adds every certificate of a PEM text to the store; answers how many.
int add_pem(HCERTSTORE store, std::string_view pem) {
    static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view end = "-----END CERTIFICATE-----";
    int added = 0;
    for (std::size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at)) {
        const std::size_t stop = pem.find(end, at);
        if (stop == std::string_view::npos) break;
        const std::string_view block = pem.substr(at, stop + end.size() - at);
        at = stop + end.size();
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  der.data(), &size, nullptr, nullptr))
            continue;
        if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_USE_EXISTING,
                                             nullptr))
            ++added;
    }
    return added;
}

// A chain engine that trusts the built-in roots and the extra CA, and nothing else. One
// per extra CA file, made on first use and kept for the process.
Result<HCERTCHAINENGINE> chain_engine(const std::optional<std::filesystem::path>& extra_ca) {
    static std::mutex m;
    static std::map<std::filesystem::path, HCERTCHAINENGINE> engines;
    const std::filesystem::path key = extra_ca.value_or(std::filesystem::path{});
    std::lock_guard lock(m);
    if (auto it = engines.find(key); it != engines.end()) return it->second;

    HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!roots) return fail(network_error(fmt::format("cannot hold the root certificates: {}", error_text(GetLastError()))));
    add_pem(roots, std::string_view(kRootCertsPem, kRootCertsPem_size));
    if (extra_ca) {
        std::ifstream in(*extra_ca, std::ios::binary);
        const std::string pem((std::istreambuf_iterator<char>(in)), {});
        if (add_pem(roots, pem) == 0) {
            CertCloseStore(roots, 0);
            return fail(network_error(fmt::format("no CA certificate could be read from {}", extra_ca->string())));
        }
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The size of the structure as Windows 7 has it (up to hExclusiveTrustedPeople): Wine
    // refuses the larger one with E_INVALIDARG, and Windows takes either.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = roots;
    HCERTCHAINENGINE engine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &engine)) {
        const DWORD e = GetLastError();
        CertCloseStore(roots, 0);
        return fail(network_error(fmt::format("cannot set up the certificate check: {}", error_text(e))));
    }
    // The engine keeps its own reference to the store.
    CertCloseStore(roots, 0);
    engines.emplace(key, engine);
    return engine;
}

// Nothing when the server's certificate chains to a trusted root and names `host`; else
// why not.
std::optional<std::string> check_server(HINTERNET request, HCERTCHAINENGINE engine, const std::wstring& host) {
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
        return fmt::format("the server sent no certificate: {}", error_text(GetLastError()));
    LPSTR usage = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built = CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain);
    const DWORD build_error = GetLastError();
    CertFreeCertificateContext(cert);
    if (!built || !chain) return fmt::format("the server's certificate chain cannot be built: {}", error_text(build_error));

    std::optional<std::string> refused;
    if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
        refused = fmt::format("the server's certificate is not trusted (chain status {:#x})",
                              chain->TrustStatus.dwErrorStatus);
    } else {
        HTTPSPolicyCallbackData https{};
        https.cbStruct = sizeof https;
        https.dwAuthType = AUTHTYPE_SERVER;
        https.pwszServerName = const_cast<wchar_t*>(host.c_str());
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &https;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
            refused = fmt::format("the server's certificate cannot be checked: {}", error_text(GetLastError()));
        else if (status.dwError != 0)
            refused = fmt::format("the server's certificate is not valid for {}: {}", to_utf8(host),
                                  error_text(status.dwError));
    }
    CertFreeCertificateChain(chain);
    return refused;
}

// --- One request's completions --------------------------------------------------------

enum class Step { None, Sent, Headers, DataAvailable, Read, Failed };

struct RequestState {
    std::mutex m;
    std::condition_variable cv;
    Step step = Step::None;
    DWORD bytes = 0;   // of DataAvailable and Read
    DWORD error = 0;   // of Failed
    bool request_sent = false;  // its bytes are written: the watchdog counts from sent_at
    Clock::time_point sent_at;
    bool closing = false;  // the handle is being closed (by us or by the check)
    bool gone = false;     // WinHTTP is done with it: no more callbacks
    bool orphaned = false;  // the sending thread has left: the last callback frees it
    // The certificate check, run on WinHTTP's thread before the request goes out.
    HCERTCHAINENGINE engine = nullptr;
    std::wstring host;
    bool checked = false;
    std::optional<std::string> refused;
    // What WinHTTP reads from or writes into until the request is gone.
    std::string body;
    PageBuffer buffer;  // made once, at the first read of a body, and never replaced
};

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* s = reinterpret_cast<RequestState*>(context);
    if (!s) return;
    if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
        // The connection (and its TLS handshake) is up; nothing has been sent yet. A
        // server that fails the check gets its request closed.
        if (!s->engine) return;
        auto refused = check_server(handle, s->engine, s->host);
        bool close = false;
        {
            std::lock_guard lock(s->m);
            s->checked = true;
            s->refused = std::move(refused);
            if (s->refused && !s->closing) close = s->closing = true;
        }
        if (close) WinHttpCloseHandle(handle);
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        std::unique_lock lock(s->m);
        s->gone = true;
        if (s->orphaned) {
            lock.unlock();
            delete s;
            return;
        }
        s->cv.notify_all();
        return;
    }
    std::lock_guard lock(s->m);
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
            s->request_sent = true;
            s->sent_at = Clock::now();
            return;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: s->step = Step::Sent; break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: s->step = Step::Headers; break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            s->step = Step::DataAvailable;
            s->bytes = length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            s->step = Step::Read;
            s->bytes = length;
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            s->step = Step::Failed;
            s->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
            break;
        default: return;
    }
    s->cv.notify_all();
}

struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET x) : h(x) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
};

// "http://host:port/" as WinHTTP wants a named proxy: "host:port".
std::wstring proxy_name(std::string_view proxy) {
    if (auto p = proxy.find("://"); p != std::string_view::npos) proxy.remove_prefix(p + 3);
    if (auto at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
    if (auto slash = proxy.find('/'); slash != std::string_view::npos) proxy = proxy.substr(0, slash);
    return to_wide(proxy);
}

// WinHTTP sessions, one for each proxy a hop was sent through ("" for none); WinHTTP
// pools connections within a session. The proxy is the session's, as Wine does not take
// one for a single request; no agent, so no User-Agent header.
class Sessions {
public:
    Sessions() = default;
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;
    ~Sessions() {
        for (auto& [proxy, session] : sessions_) WinHttpCloseHandle(session);
    }
    // Nothing (with GetLastError set) when WinHTTP cannot open one.
    HINTERNET get(const std::string& proxy) {
        std::lock_guard lock(m_);
        if (auto it = sessions_.find(proxy); it != sessions_.end()) return it->second;
        const std::wstring name = proxy_name(proxy);
        HINTERNET session =
            proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                          : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(), L"", WINHTTP_FLAG_ASYNC);
        if (session) sessions_.emplace(proxy, session);
        return session;
    }

private:
    std::mutex m_;
    std::map<std::string, HINTERNET> sessions_;
};

class WinHttpPool final : public Pool {
public:
    Sessions sessions;
};

class WinHttpConnection final : public Connection {
public:
    explicit WinHttpConnection(WinHttpPool* pool) : sessions_(pool ? &pool->sessions : &own_sessions_) {}

    HopEnd run(const Hop& hop, Transfer& t) override {
        HopEnd end;
        if (t.request->stopped && t.request->stopped()) {
            end.stopped = true;
            return end;
        }
        const std::wstring wide_url = to_wide(hop.url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
        if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) return failed(end, "cannot read the URL", GetLastError());
        const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
        target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (target.empty()) target = L"/";

        auto state = std::make_unique<RequestState>();
        if (https) {
            auto engine = chain_engine(*hop.extra_ca);
            if (!engine) {
                end.error = std::get<err::Network>(engine.error()).detail;
                return end;
            }
            state->engine = *engine;
            state->host = host;
        }

        HINTERNET session = sessions_->get(hop.proxy);
        if (!session) return failed(end, "cannot open a WinHTTP session", GetLastError());
        Handle connection(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
        if (!connection.h) return failed(end, "cannot connect", GetLastError());
        HINTERNET request = WinHttpOpenRequest(
            connection.h, to_wide(hop.method).c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES,
            (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
        if (!request) return failed(end, "cannot open the request", GetLastError());
        request_ = request;
        state_ = state.release();  // the request's now: see close_request

        // Every callback of the request carries its state, the last one included, whether
        // or not the send was ever started.
        auto context = reinterpret_cast<DWORD_PTR>(state_);
        watching_ = WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) &&
                    WinHttpSetStatusCallback(request_, &on_status,
                                             WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                                 WINHTTP_CALLBACK_FLAG_HANDLES,
                                             0) != WINHTTP_INVALID_STATUS_CALLBACK;
        HopEnd result;
        if (watching_)
            result = send_and_receive(hop, t, https, *state_);
        else
            failed(result, "cannot watch the request", GetLastError());
        close_request();
        return result;
    }

private:
    static HopEnd& failed(HopEnd& end, std::string_view what, DWORD code) {
        end.error = fmt::format("{}: {}", what, error_text(code));
        return end;
    }

    // Closes the request without waiting for it to go: its state is freed here when
    // WinHTTP is already done with it (or never called back), else by its last callback.
    void close_request() {
        RequestState* s = state_;
        state_ = nullptr;
        bool close = false;
        {
            std::lock_guard lock(s->m);
            if (!s->closing) close = s->closing = true;
        }
        if (close) WinHttpCloseHandle(request_);
        request_ = nullptr;
        std::unique_lock lock(s->m);
        if (s->gone || !watching_) {
            lock.unlock();
            delete s;
            return;
        }
        s->orphaned = true;  // nothing here touches it after this
    }

    // The request's bytes are written: from then on the watchdog counts.
    static void note_sent(const RequestState& s, Transfer& t) {
        if (!s.request_sent || t.sent) return;
        t.sent = true;
        t.last_progress = s.sent_at;
    }

    enum class Wait { Done, Stopped, TimedOut, Closed };

    // Waits for the step that the last call started, looking at the stop check, the
    // watchdog and the time-outs between slices. The stop is looked at before the first
    // slice too: a step that has already completed ends no slice.
    Wait wait(const Hop& hop, Transfer& t, Clock::time_point started) {
        RequestState& s = *state_;
        if (t.request->stopped && t.request->stopped()) return Wait::Stopped;
        for (;;) {
            {
                std::unique_lock lock(s.m);
                const bool done =
                    s.cv.wait_for(lock, std::chrono::milliseconds(hop.wait_ms), [&] { return s.step != Step::None; });
                note_sent(s, t);
                if (done) break;
                if (s.closing) return Wait::Closed;
            }
            if (t.request->stopped && t.request->stopped()) return Wait::Stopped;
            if (t.watchdog_expired()) return Wait::TimedOut;
            const auto elapsed = Clock::now() - started;
            if (hop.time_left && elapsed > *hop.time_left) {
                timeout_text_ = fmt::format("timed out after {} ms", hop.time_left->count());
                return Wait::TimedOut;
            }
            if (!t.sent && hop.connect_timeout && elapsed > *hop.connect_timeout) {
                timeout_text_ = fmt::format("connection timed out after {} ms", hop.connect_timeout->count());
                return Wait::TimedOut;
            }
        }
        t.progress();
        return Wait::Done;
    }

    // Takes the completed step; false (with end filled in) when it was a failure.
    bool take(HopEnd& end, Step want, DWORD* bytes = nullptr) {
        RequestState& s = *state_;
        std::lock_guard lock(s.m);
        const Step got = s.step;
        s.step = Step::None;
        if (bytes) *bytes = s.bytes;
        if (got == want) return true;
        if (s.refused)
            end.error = *s.refused;
        else if (got == Step::Failed)
            end.error = error_text(s.error);
        else
            end.error = "the transfer ended unexpectedly";
        return false;
    }

    // Runs the waits of one step; false (with end filled in) when the hop ends here.
    bool step(const Hop& hop, Transfer& t, Clock::time_point started, HopEnd& end, Step want, DWORD* bytes = nullptr) {
        switch (wait(hop, t, started)) {
            case Wait::Done: return take(end, want, bytes);
            case Wait::Stopped: end.stopped = true; return false;
            case Wait::TimedOut:
                if (!t.timed_out) end.error = timeout_text_;
                return false;
            case Wait::Closed:
                end.error = state_->refused ? *state_->refused : std::string("the request was closed");
                return false;
        }
        return false;
    }

    HopEnd send_and_receive(const Hop& hop, Transfer& t, bool https, RequestState& s) {
        HopEnd end;
        const auto started = Clock::now();
        // Redirects, cookies and authentication are the shared client's business or none.
        DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
        WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
        if (https) {
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;  // the chain is checked here
            if (!WinHttpSetOption(request_, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
                return failed(end, "cannot set up TLS", GetLastError());
        }
        // The connect time-out is WinHTTP's as well as ours; sending and receiving are
        // watched here (the watchdog), so WinHTTP waits as long as it takes.
        const int connect_ms = hop.connect_timeout ? static_cast<int>(hop.connect_timeout->count()) : 0;
        WinHttpSetTimeouts(request_, connect_ms, connect_ms, 0, 0);

        // One at a time, so that a name given twice is sent twice (in one call WinHTTP
        // keeps only the last).
        bool has_accept = false;
        auto add_header = [&](const std::wstring& line) {
            return WinHttpAddRequestHeaders(request_, line.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD);
        };
        for (const auto& [k, v] : hop.headers) {
            if (!add_header(to_wide(k) + L": " + to_wide(v))) return failed(end, "cannot add a header", GetLastError());
            if (ascii_iequals(k, "accept")) has_accept = true;
        }
        if (!has_accept) add_header(L"Accept: */*");  // as libcurl sends on Linux
        if (hop.body) s.body = *hop.body;  // WinHTTP may still read it after this hop has ended
        const auto body_size = static_cast<DWORD>(s.body.size());
        void* body = s.body.empty() ? WINHTTP_NO_REQUEST_DATA : s.body.data();
        if (!WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size, body_size,
                                reinterpret_cast<DWORD_PTR>(&s)))
            return failed(end, "cannot send the request", GetLastError());
        if (!step(hop, t, started, end, Step::Sent)) return end;
        if (https) {
            std::lock_guard lock(s.m);
            // A refused server's answer is never read, though Wine completes the send.
            // The check not having run at all (it always should) is a refusal too.
            if (s.refused)
                end.error = *s.refused;
            else if (!s.checked)
                end.error = "the server's certificate was not checked";
            if (end.error) return end;
        }
        t.mark_sent();

        if (!WinHttpReceiveResponse(request_, nullptr)) return failed(end, "cannot receive the answer", GetLastError());
        if (!step(hop, t, started, end, Step::Headers)) return end;
        if (!feed_head(t)) return end;

        PageBuffer& buffer = s.buffer;  // WinHTTP may still write it after this hop has ended
        if (!buffer.data()) buffer = PageBuffer(kReceiveBuffer);
        std::uint64_t read = 0;
        for (;;) {
            if (!WinHttpQueryDataAvailable(request_, nullptr)) return failed(end, "cannot read the answer", GetLastError());
            DWORD available = 0;
            if (!step(hop, t, started, end, Step::DataAvailable, &available)) return end;
            if (available == 0) break;
            if (!WinHttpReadData(request_, buffer.data(), std::min(available, kReceiveBuffer), nullptr))
                return failed(end, "cannot read the answer", GetLastError());
            DWORD got = 0;
            if (!step(hop, t, started, end, Step::Read, &got)) return end;
            if (got == 0) break;
            read += got;
            if (!t.body(std::span<const std::uint8_t>(buffer.data(), got))) {
                if (t.redirect_cut) end.error = "a redirect's body is too long";
                return end;
            }
        }
        // WinHTTP ends a body whose connection closed early as if it were complete.
        if (t.head.content_length && read < *t.head.content_length)
            end.error = fmt::format("the connection closed after {} of {} bytes", read, *t.head.content_length);
        else if (!t.head_done && !t.redirect && !t.finish_head() && !t.handler_error && !t.dropped)
            end.error = "the transfer ended unexpectedly";
        return end;
    }

    // Hands the response head to the transfer line by line; false when it ends there.
    bool feed_head(Transfer& t) {
        DWORD size = 0;
        WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                            WINHTTP_NO_HEADER_INDEX);
        std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
        if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                 &size, WINHTTP_NO_HEADER_INDEX))
            raw.clear();
        raw.resize(size / sizeof(wchar_t));
        const std::string text = to_utf8(raw);
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto eol = rest.find("\r\n");
            const std::string_view line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
            if (line.empty()) break;
            if (!t.head_line(line)) return false;
        }
        return t.head_line("");
    }

    Sessions own_sessions_;  // of an unpooled client: this request's only
    Sessions* sessions_;
    HINTERNET request_ = nullptr;
    RequestState* state_ = nullptr;
    bool watching_ = false;  // the request's callbacks are set
    std::string timeout_text_;
};

}  // namespace

void global_init() {}

Result<std::unique_ptr<Pool>> make_pool() {
    auto p = std::make_unique<WinHttpPool>();
    if (!p->sessions.get("")) return fail(network_error(fmt::format("cannot open a WinHTTP session: {}", error_text(GetLastError()))));
    return std::unique_ptr<Pool>(std::move(p));
}

std::unique_ptr<Connection> open_connection(Pool* pool) {
    return std::make_unique<WinHttpConnection>(static_cast<WinHttpPool*>(pool));
}

namespace {

// The URL's parts through WinHTTP's own reader; nothing when it cannot read it.
std::optional<HopTarget> crack(const std::wstring& url) {
    URL_COMPONENTS p{};
    p.dwStructSize = sizeof p;
    p.dwSchemeLength = p.dwHostNameLength = p.dwUrlPathLength = p.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &p)) return std::nullopt;
    HopTarget t;
    t.scheme = ascii_lower(to_utf8(std::wstring_view(p.lpszScheme, p.dwSchemeLength)));
    t.host = to_utf8(std::wstring_view(p.lpszHostName, p.dwHostNameLength));
    t.origin = fmt::format("{}://{}:{}", t.scheme, ascii_lower(t.host), p.nPort);
    std::string path = to_utf8(std::wstring_view(p.lpszUrlPath, p.dwUrlPathLength));
    if (path.empty()) path = "/";
    const bool default_port = (t.scheme == "https" && p.nPort == 443) || (t.scheme == "http" && p.nPort == 80);
    t.url = fmt::format("{}://{}{}{}{}", t.scheme, t.host, default_port ? "" : fmt::format(":{}", p.nPort), path,
                        to_utf8(std::wstring_view(p.lpszExtraInfo, p.dwExtraInfoLength)));
    return t;
}

// Spaces and bytes outside ASCII in a Location are sent percent-encoded, as browsers do.
std::string encode_location(std::string_view location) {
    std::string out;
    for (unsigned char c : location) {
        if (c == ' ' || c >= 0x80)
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// A relative reference resolved against a base URL: the standard's rules (scheme, then
// authority, then path with its dot segments removed).
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> out;
    bool trailing = false;
    while (!path.empty()) {
        const auto slash = path.find('/', 1);
        std::string_view seg = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
        if (seg.starts_with('/')) seg.remove_prefix(1);
        trailing = false;
        if (seg == ".") {
            trailing = true;
        } else if (seg == "..") {
            if (!out.empty()) out.pop_back();
            trailing = true;
        } else {
            out.push_back(seg);
        }
    }
    std::string joined;
    for (auto s : out) joined += "/" + std::string(s);
    if (trailing || joined.empty()) joined += "/";
    return joined;
}

}  // namespace

Result<HopTarget> parse_hop(const std::string& url) {
    auto t = crack(to_wide(url));
    if (!t) return fail(network_error("cannot read the URL of a redirect"));
    return std::move(*t);
}

Result<HopTarget> resolve_redirect(const std::string& base, const std::string& location) {
    auto b = crack(to_wide(base));
    if (!b) return fail(network_error("cannot read the URL of a redirect"));
    const std::string ref = encode_location(location);
    const auto colon = ref.find(':');
    const auto first_special = ref.find_first_of("/?#");
    std::string absolute;
    if (colon != std::string::npos && colon > 0 && (first_special == std::string::npos || colon < first_special)) {
        absolute = ref;  // has its own scheme
    } else {
        // The base without its path: scheme://authority
        const std::string_view bu = b->url;
        const auto authority_end = bu.find('/', b->scheme.size() + 3);
        const std::string root(bu.substr(0, authority_end));
        std::string base_path(authority_end == std::string_view::npos ? "/" : bu.substr(authority_end));
        std::string base_query;
        if (auto q = base_path.find('?'); q != std::string::npos) {
            base_query = base_path.substr(q);
            base_path.resize(q);
        }
        std::string frag_free = ref;
        if (auto h = frag_free.find('#'); h != std::string::npos) frag_free.resize(h);
        if (ref.starts_with("//")) {
            absolute = b->scheme + ":" + frag_free;
        } else if (frag_free.empty()) {
            absolute = root + base_path + base_query;
        } else if (frag_free.starts_with('?')) {
            absolute = root + base_path + frag_free;
        } else {
            std::string query;
            std::string path = frag_free;
            if (auto q = path.find('?'); q != std::string::npos) {
                query = path.substr(q);
                path.resize(q);
            }
            if (!path.starts_with('/')) path = base_path.substr(0, base_path.rfind('/') + 1) + path;
            absolute = root + remove_dot_segments(path) + query;
        }
    }
    if (auto h = absolute.find('#'); h != std::string::npos) absolute.resize(h);
    auto t = crack(to_wide(absolute));
    if (!t) {
        // Only a scheme that WinHTTP cannot read at all lands here: name it for the refusal.
        const auto c = absolute.find(':');
        if (c != std::string::npos && c > 0) {
            HopTarget other;
            other.scheme = ascii_lower(absolute.substr(0, c));
            if (other.scheme != "http" && other.scheme != "https") {
                other.url = absolute;
                return other;
            }
        }
        return fail(network_error("invalid redirect location"));
    }
    return std::move(*t);
}

}  // namespace cvh::payload::detail
