/* The stand-in runtime's forwarding mode: a loopback link to a host (forward-host.mjs)
   that shows the web view as a real page in Chromium. The window thread writes to the
   link; one reader thread reads it and hands every message to the window thread with
   core_post, so that everything the launcher sees happens where the runtime's contract
   says it does. The wire format is described in forward-host.mjs: one line per message,
   texts as base64 of their UTF-8 bytes. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "forward.h"

static SOCKET g_link = INVALID_SOCKET;
static HANDLE g_reader;
static CRITICAL_SECTION g_send_lock;
static volatile LONG g_stopped; /* window thread: set by fwd_stop, read by posted work */

/* ---- text ---- */

static const char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Base64 of `n` bytes, allocated. */
static char *b64_encode(const unsigned char *p, size_t n) {
    char *out = malloc(4 * ((n + 2) / 3) + 1), *o = out;
    if (!out) abort();
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = (unsigned)p[i] << 16 | (i + 1 < n ? (unsigned)p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        *o++ = k_b64[v >> 18 & 63];
        *o++ = k_b64[v >> 12 & 63];
        *o++ = i + 1 < n ? k_b64[v >> 6 & 63] : '=';
        *o++ = i + 2 < n ? k_b64[v & 63] : '=';
    }
    *o = 0;
    return out;
}

static int b64_value(char c) {
    const char *at = c ? strchr(k_b64, c) : NULL;
    return at ? (int)(at - k_b64) : -1;
}

/* The bytes of base64 text `s` (NUL-terminated after `*n` bytes); NULL when it is not base64. */
static unsigned char *b64_decode(const char *s, size_t *n) {
    size_t len = strlen(s);
    unsigned char *out = malloc(len / 4 * 3 + 1);
    size_t k = 0;
    if (!out) abort();
    if (len % 4) goto bad;
    for (size_t i = 0; i < len; i += 4) {
        int a = b64_value(s[i]), b = b64_value(s[i + 1]);
        int c = s[i + 2] == '=' ? 0 : b64_value(s[i + 2]), d = s[i + 3] == '=' ? 0 : b64_value(s[i + 3]);
        if (a < 0 || b < 0 || c < 0 || d < 0) goto bad;
        if ((s[i + 2] == '=' || s[i + 3] == '=') && i + 4 != len) goto bad;
        unsigned v = (unsigned)a << 18 | (unsigned)b << 12 | (unsigned)c << 6 | (unsigned)d;
        out[k++] = (unsigned char)(v >> 16);
        if (s[i + 2] != '=') out[k++] = (unsigned char)(v >> 8);
        if (s[i + 3] != '=') out[k++] = (unsigned char)v;
    }
    out[k] = 0;
    *n = k;
    return out;
bad:
    free(out);
    return NULL;
}

/* A wide text as base64 of its UTF-8 form, allocated; "-" for NULL. */
static char *wide_b64(const wchar_t *w) {
    if (!w) return _strdup("-");
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
    char *utf8 = malloc(n > 0 ? (size_t)n : 1);
    if (!utf8) abort();
    if (n <= 0 || !WideCharToMultiByte(CP_UTF8, 0, w, -1, utf8, n, NULL, NULL)) n = 1, utf8[0] = 0;
    char *out = b64_encode((const unsigned char *)utf8, (size_t)n - 1);
    free(utf8);
    return out;
}

/* A field of the link as a wide text, allocated; NULL for "-" or a field that is not
   base64 of UTF-8 (*ok cleared then). */
static wchar_t *field_wide(const char *field, int *ok) {
    if (strcmp(field, "-") == 0) return NULL;
    size_t n = 0;
    unsigned char *utf8 = b64_decode(field, &n);
    if (!utf8) {
        *ok = 0;
        return NULL;
    }
    int wn = n ? MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, (const char *)utf8, (int)n, NULL, 0) : 0;
    wchar_t *w = malloc(((size_t)wn + 1) * sizeof *w);
    if (!w) abort();
    if (n && (wn <= 0 || !MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, (const char *)utf8, (int)n, w, wn))) {
        *ok = 0;
        wn = 0;
    }
    w[wn] = 0;
    free(utf8);
    return w;
}

/* ---- writing ---- */

static void send_line(const char *line) {
    if (g_link == INVALID_SOCKET) return;
    EnterCriticalSection(&g_send_lock);
    size_t left = strlen(line);
    while (left) {
        int sent = send(g_link, line, left > 65536 ? 65536 : (int)left, 0);
        if (sent <= 0) break; /* the host is gone; its reader says so */
        line += sent;
        left -= (size_t)sent;
    }
    send(g_link, "\n", 1, 0);
    LeaveCriticalSection(&g_send_lock);
}

/* Sends the verb and its fields, each already in wire form. */
static void send_fields(const char *verb, int count, const char *const *fields) {
    size_t len = strlen(verb) + 1;
    for (int i = 0; i < count; ++i) len += strlen(fields[i]) + 1;
    char *line = malloc(len), *o = line;
    if (!line) abort();
    o += sprintf(o, "%s", verb);
    for (int i = 0; i < count; ++i) o += sprintf(o, " %s", fields[i]);
    send_line(line);
    free(line);
}

static void send_text(const char *verb, const wchar_t *text) {
    char *t = wide_b64(text);
    const char *f[] = {t};
    send_fields(verb, 1, f);
    free(t);
}

static void send_answer(const char *verb, long id, int flag) {
    char n[24], v[4];
    sprintf(n, "%ld", id);
    sprintf(v, "%d", flag ? 1 : 0);
    const char *f[] = {n, v};
    send_fields(verb, 2, f);
}

/* ---- messages from the host, run on the window thread ---- */

enum kind { NAVIGATION, NEW_WINDOW, REQUEST, MESSAGE, COMPLETED, LOADING, PROCESS_FAILED, LINK_LOST };

struct message {
    enum kind kind;
    long id;
    int flag;
    wchar_t *a, *b, *c;
};

static void free_message(struct message *m) {
    free(m->a);
    free(m->b);
    free(m->c);
    free(m);
}

struct request_ctx {
    long id;
};

static void request_done(void *ctx, int status, const wchar_t *reason, const wchar_t *headers,
                         const unsigned char *body, size_t body_size) {
    struct request_ctx *r = ctx;
    char id[24], st[16];
    sprintf(id, "%ld", r->id);
    sprintf(st, "%d", status > 0 ? status : 0);
    char *re = wide_b64(reason ? reason : L""), *he = wide_b64(headers ? headers : L"");
    char *bo = body_size ? b64_encode(body, body_size) : _strdup("-");
    const char *f[] = {id, st, re, he, bo};
    if (!g_stopped) send_fields("response", 5, f);
    free(re);
    free(he);
    free(bo);
    free(r);
}

static void run_message(void *arg) {
    struct message *m = arg;
    if (g_stopped && m->kind != REQUEST) {
        free_message(m);
        return;
    }
    switch (m->kind) {
        case NAVIGATION:
            send_answer("navigation-answer", m->id, core_navigation_starting(m->a, m->flag));
            break;
        case NEW_WINDOW:
            send_answer("new-window-answer", m->id, core_new_window_requested(m->a));
            break;
        case REQUEST: {
            struct request_ctx *r = malloc(sizeof *r);
            if (!r) abort();
            r->id = m->id;
            if (g_stopped)
                request_done(r, 0, NULL, NULL, NULL, 0);
            else
                core_resource_request(m->a, m->b ? m->b : L"GET", m->c ? m->c : L"", request_done, r);
            break;
        }
        case MESSAGE:
            core_web_message(m->a ? m->a : L"", m->b);
            break;
        case COMPLETED:
            core_navigation_completed(m->flag);
            break;
        case LOADING:
            core_content_loading();
            break;
        case PROCESS_FAILED:
            core_process_failed();
            break;
        case LINK_LOST:
            fprintf(stderr, "stand-in web view: the forwarding host closed the link\n");
            fflush(stderr);
            break;
    }
    free_message(m);
}

/* Reads one line's message; NULL for a line that is none (reported). */
static struct message *parse_line(char *line) {
    char *fields[6] = {0};
    int count = 0;
    for (char *save = NULL, *tok = strtok_s(line, " ", &save); tok && count < 6; tok = strtok_s(NULL, " ", &save))
        fields[count++] = tok;
    if (!count) return NULL;
    struct message *m = calloc(1, sizeof *m);
    if (!m) abort();
    int ok = 1;
    const char *verb = fields[0];
    if (strcmp(verb, "navigation") == 0 && count == 4) {
        m->kind = NAVIGATION;
        m->id = strtol(fields[1], NULL, 10);
        m->a = field_wide(fields[2], &ok);
        m->flag = strcmp(fields[3], "1") == 0;
    } else if (strcmp(verb, "new-window") == 0 && count == 3) {
        m->kind = NEW_WINDOW;
        m->id = strtol(fields[1], NULL, 10);
        m->a = field_wide(fields[2], &ok);
    } else if (strcmp(verb, "request") == 0 && count == 5) {
        m->kind = REQUEST;
        m->id = strtol(fields[1], NULL, 10);
        m->a = field_wide(fields[2], &ok);
        m->b = field_wide(fields[3], &ok);
        m->c = field_wide(fields[4], &ok);
    } else if (strcmp(verb, "message") == 0 && count == 3) {
        m->kind = MESSAGE;
        m->a = field_wide(fields[1], &ok);
        m->b = field_wide(fields[2], &ok);
    } else if (strcmp(verb, "completed") == 0 && count == 2) {
        m->kind = COMPLETED;
        m->flag = strcmp(fields[1], "1") == 0;
    } else if (strcmp(verb, "loading") == 0 && count == 1) {
        m->kind = LOADING;
    } else if (strcmp(verb, "process-failed") == 0 && count == 1) {
        m->kind = PROCESS_FAILED;
    } else {
        ok = 0;
    }
    if (!ok) {
        fprintf(stderr, "stand-in web view: the forwarding host sent a message it has no meaning for: %s\n", verb);
        fflush(stderr);
        free_message(m);
        return NULL;
    }
    return m;
}

static DWORD WINAPI reader(void *unused) {
    (void)unused;
    size_t size = 1 << 16, used = 0;
    char *buf = malloc(size);
    if (!buf) abort();
    for (;;) {
        if (size - used < 4096) {
            size *= 2;
            buf = realloc(buf, size);
            if (!buf) abort();
        }
        int got = recv(g_link, buf + used, (int)(size - used - 1), 0);
        if (got <= 0) break;
        used += (size_t)got;
        char *start = buf, *nl;
        while ((nl = memchr(start, '\n', used - (size_t)(start - buf))) != NULL) {
            *nl = 0;
            if (nl > start && nl[-1] == '\r') nl[-1] = 0;
            struct message *m = parse_line(start);
            if (m) core_post(run_message, m);
            start = nl + 1;
        }
        used -= (size_t)(start - buf);
        memmove(buf, start, used);
    }
    free(buf);
    struct message *lost = calloc(1, sizeof *lost);
    if (!lost) abort();
    lost->kind = LINK_LOST;
    core_post(run_message, lost);
    return 0;
}

/* ---- the core's side ---- */

/* "127.0.0.1:PORT": the host's port, or 0 when the variable names no loopback port. */
static unsigned short forward_port(void) {
    char value[64];
    DWORD n = GetEnvironmentVariableA("CVH_WEBVIEW_FORWARD", value, sizeof value);
    if (n == 0 || n >= sizeof value) return 0;
    if (strncmp(value, "127.0.0.1:", 10) != 0) return 0;
    char *end = NULL;
    long port = strtol(value + 10, &end, 10);
    return end && *end == 0 && port > 0 && port < 65536 ? (unsigned short)port : 0;
}

int fwd_enabled(void) { return forward_port() != 0; }

int fwd_start(void) {
    WSADATA wsa;
    unsigned short port = forward_port();
    if (!port || WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
    InitializeCriticalSection(&g_send_lock);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 0;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        closesocket(s);
        return 0;
    }
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof on);
    g_link = s;
    g_reader = CreateThread(NULL, 0, reader, NULL, 0, NULL);
    if (!g_reader) {
        closesocket(s);
        g_link = INVALID_SOCKET;
        return 0;
    }
    return 1;
}

void fwd_add_script(const wchar_t *script) { send_text("script", script); }
void fwd_navigate(const wchar_t *uri) { send_text("navigate", uri); }
void fwd_post_message(const wchar_t *text) { send_text("post", text); }

void fwd_set_bounds(RECT r) {
    char line[96];
    sprintf(line, "bounds %ld %ld %ld %ld", r.left, r.top, r.right - r.left, r.bottom - r.top);
    send_line(line);
}

void fwd_set_visible(BOOL visible) { send_line(visible ? "visible 1" : "visible 0"); }

void fwd_stop(void) {
    if (g_link == INVALID_SOCKET || g_stopped) return;
    send_line("stop");
    g_stopped = 1;
    /* The host ends the link on "stop" and the shutdown ends the reader's wait here; the
       bound only keeps a host that does neither from holding the window's close. */
    shutdown(g_link, SD_BOTH);
    WaitForSingleObject(g_reader, 10000);
    CloseHandle(g_reader);
    EnterCriticalSection(&g_send_lock);
    closesocket(g_link);
    g_link = INVALID_SOCKET;
    LeaveCriticalSection(&g_send_lock);
}
