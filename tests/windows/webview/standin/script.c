/* The scripted mode: the stand-in plays the page against the launcher's real window and
   checks what comes back. CVH_WEBVIEW_SCRIPT names the script:
     main                   the page's files, calls, messages, navigations, the window's
                            changes, a reload and a page process ending, then WM_CLOSE with
                            an answer still on its way;
     close-in-environment   the window closes while the environment is being created;
     close-in-controller    the window closes while the web view is being created.
   CVH_WEBVIEW_UI_DIR names the folder of the page's files, which the launcher's answers must
   equal byte for byte. Every step waits for an event (a document, an answer), polled on a
   thread timer; a step that never sees it is reported as a fault after a long guard
   time, not judged by it. */
#include "core.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define ORIGIN L"http://cvh.localhost"
#define GUARD_MS 120000ULL

enum { SCRIPT_NONE, SCRIPT_MAIN, SCRIPT_CLOSE_IN_ENVIRONMENT, SCRIPT_CLOSE_IN_CONTROLLER };
static int g_script = -1;

int script_enabled(void) {
    if (g_script < 0) {
        char name[64];
        DWORD n = GetEnvironmentVariableA("CVH_WEBVIEW_SCRIPT", name, sizeof name);
        g_script = SCRIPT_NONE;
        if (n > 0 && n < sizeof name) {
            if (!strcmp(name, "main")) g_script = SCRIPT_MAIN;
            if (!strcmp(name, "close-in-environment")) g_script = SCRIPT_CLOSE_IN_ENVIRONMENT;
            if (!strcmp(name, "close-in-controller")) g_script = SCRIPT_CLOSE_IN_CONTROLLER;
        }
    }
    return g_script != SCRIPT_NONE;
}

/* ---- the page's side of the calls ---------------------------------------------------- */

enum Expect { OK_NULL, OK_ANY, ERROR_TEXT, NEVER, ANY };
typedef struct Call {
    int document, id;
    enum Expect expect;
    const char *text; /* ERROR_TEXT: the failure's value as JSON */
    int answers;
    int events_before; /* events the document had when the answer came */
} Call;
#define MAX_CALLS 64
static Call g_calls[MAX_CALLS];
static int g_n_calls;
static int g_events[16]; /* "play-progress" events per document */
static int g_done_steps, g_finished;
static const char *g_step_name = "start";

static Call *find_call(int document, int id) {
    for (int i = 0; i < g_n_calls; ++i)
        if (g_calls[i].document == document && g_calls[i].id == id) return &g_calls[i];
    return NULL;
}

/* The page sends `json` as a string message from `source` (NULL: the page's own address),
   and expects the answer `expect`. */
static void send_call(int id, const char *json, enum Expect expect, const char *text, const wchar_t *source) {
    if (g_n_calls == MAX_CALLS) abort();
    Call *c = &g_calls[g_n_calls++];
    c->document = sf_view.document;
    c->id = id;
    c->expect = expect;
    c->text = text;
    wchar_t wide[1024];
    MultiByteToWideChar(CP_UTF8, 0, json, -1, wide, 1024);
    sf_raise_web_message(source ? source : (sf_view.source ? sf_view.source : ORIGIN L"/index.html"), wide);
}

static int answered(int document, int id) {
    Call *c = find_call(document, id);
    return c && c->answers > 0;
}

/* An answer or event as the launcher posted it, reaching the document current now. */
void script_on_page_message(const wchar_t *text) {
    char *s = sf_utf8(text);
    if (!s) return;
    int document = sf_view.document;
    if (!strncmp(s, "{\"event\":", 9)) {
        if (document >= 0 && document < 16) g_events[document]++;
        free(s);
        return;
    }
    const char *id_at = strstr(s, "\"id\":");
    const char *value_at = strstr(s, "\"value\":");
    if (!id_at || !value_at) {
        sf_fault("the page got a message it cannot read: %s", s);
        free(s);
        return;
    }
    int id = atoi(id_at + 5);
    int ok = strstr(s, "\"ok\":true") != NULL;
    const char *value = value_at + 8;
    size_t value_len = strlen(value);
    if (value_len && value[value_len - 1] == '}') value_len--;
    Call *c = find_call(document, id);
    if (!c) {
        sf_fault("document %d got an answer to a call it never made (an older document's?): %s", document, s);
    } else if (c->answers++) {
        sf_fault("document %d got a second answer to call %d: %s", document, id, s);
    } else {
        c->events_before = g_events[document];
        int right = 1;
        switch (c->expect) {
            case OK_NULL: right = ok && value_len == 4 && !strncmp(value, "null", 4); break;
            case OK_ANY: right = ok; break;
            case ERROR_TEXT: right = !ok && value_len == strlen(c->text) && !strncmp(value, c->text, value_len); break;
            case NEVER: right = 0; break;
            case ANY: break;
        }
        if (!right) sf_fault("document %d, call %d answered wrongly: %s", document, id, s);
    }
    free(s);
}

/* ---- the page's files ------------------------------------------------------------------ */

static unsigned char *read_ui_file(const char *name, size_t *size) {
    wchar_t dir[MAX_PATH], path[MAX_PATH + 64];
    if (!GetEnvironmentVariableW(L"CVH_WEBVIEW_UI_DIR", dir, MAX_PATH)) return NULL;
    swprintf(path, sizeof path / sizeof *path, L"%ls\\%hs", dir, name);
    FILE *f = _wfopen(path, L"rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char *data = malloc(n > 0 ? (size_t)n : 1);
    if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = (size_t)n;
    return data;
}

typedef struct Asset {
    const wchar_t *uri;
    int in_origin;     /* the launcher's filter must cover it */
    int status;
    const char *file;  /* the body's file in the UI folder; NULL: empty */
    const wchar_t *type;
    int policy;        /* a document: the content-security policy comes with it */
} Asset;

static const Asset g_assets[] = {
    {ORIGIN L"/", 1, 200, "index.html", L"Content-Type: text/html", 1},
    {ORIGIN L"/index.html", 1, 200, "index.html", L"Content-Type: text/html", 1},
    {ORIGIN L"/app.js", 1, 200, "app.js", L"Content-Type: text/javascript", 0},
    {ORIGIN L"/app.js?v=2#top", 1, 200, "app.js", L"Content-Type: text/javascript", 0},
    {ORIGIN L"/theme.css", 1, 200, "theme.css", L"Content-Type: text/css", 0},
    {ORIGIN L"/logo.png", 1, 200, "logo.png", L"Content-Type: image/png", 0},
    {ORIGIN L"/hero.png", 1, 200, "hero.png", L"Content-Type: image/png", 0},
    /* A path the table does not have falls back to the document. */
    {ORIGIN L"/no/such/file.css", 1, 200, "index.html", L"Content-Type: text/html", 1},
    /* Outside the origin: never served from the table (the filter must not cover it,
       and the handler, asked all the same, answers 404 and nothing). */
    {L"https://evil.example/app.js", 0, 404, NULL, NULL, 0},
    {L"http://cvh.localhost.evil.example/app.js", 0, 404, NULL, NULL, 0},
    {L"http://cvh.localhost:8080/app.js", 0, 404, NULL, NULL, 0},
};

static void check_assets(void) {
    for (size_t i = 0; i < sizeof g_assets / sizeof *g_assets; ++i) {
        const Asset *a = &g_assets[i];
        if (sf_filter_covers(a->uri) != a->in_origin)
            sf_fault("the launcher's request filter %s %ls", a->in_origin ? "does not cover" : "covers", a->uri);
        Served s;
        if (!sf_raise_resource_request(a->uri, L"GET", L"", &s)) {
            sf_fault("%ls was left unanswered", a->uri);
            continue;
        }
        if (s.status != a->status) sf_fault("%ls answered %d, not %d", a->uri, s.status, a->status);
        if (!s.reason || !*s.reason) sf_fault("%ls answered no reason phrase", a->uri);
        if (a->type && (!s.headers || !wcsstr(s.headers, a->type)))
            sf_fault("%ls: headers \"%ls\" lack \"%ls\"", a->uri, s.headers ? s.headers : L"", a->type);
        int has_policy = s.headers && wcsstr(s.headers, L"Content-Security-Policy: ") &&
                         wcsstr(s.headers, L"script-src") && wcsstr(s.headers, L"'sha256-");
        if (a->policy && !has_policy) sf_fault("%ls comes without its content-security policy", a->uri);
        if (s.headers && (wcsstr(s.headers, L"\n\n") || wcsstr(s.headers, L"\r\n\r\n")))
            sf_fault("%ls: the header text has an empty line", a->uri);
        size_t want_size = 0;
        unsigned char *want = a->file ? read_ui_file(a->file, &want_size) : NULL;
        if (a->file && !want) sf_fault("cannot read the page's file %s (CVH_WEBVIEW_UI_DIR)", a->file);
        if (s.body_size != want_size || (want_size && memcmp(s.body, want, want_size)))
            sf_fault("%ls: the body (%zu bytes) is not the page's file %s (%zu bytes)", a->uri, s.body_size,
                     a->file ? a->file : "(none)", want_size);
        free(want);
        sf_served_free(&s);
    }
}

/* ---- the window ---------------------------------------------------------------------- */

static void check_bounds(const char *after) {
    RECT client;
    GetClientRect(sf_view.parent, &client);
    if (!EqualRect(&client, &sf_view.bounds))
        sf_fault("after %s the web view's bounds are %ld,%ld-%ld,%ld, the window's client area %ld,%ld-%ld,%ld", after,
                 sf_view.bounds.left, sf_view.bounds.top, sf_view.bounds.right, sf_view.bounds.bottom, client.left,
                 client.top, client.right, client.bottom);
}

/* ---- the steps ----------------------------------------------------------------------- */

typedef int (*Step)(void); /* 1: done, go on; 0: not yet, ask again */
static int g_step;
static ULONGLONG g_step_started;
static UINT_PTR g_timer;
static int g_wait_document;

static int step_first_document(void) {
    g_step_name = "the first document";
    if (sf_view.document < 1) return 0;
    if (!sf_view.source || wcscmp(sf_view.source, ORIGIN L"/index.html"))
        sf_fault("the launcher opened %ls, not the page's document", sf_view.source ? sf_view.source : L"nothing");
    if (sf_view.scripts_added < 1) sf_fault("the launcher added no script for the page");
    if (!sf_view.visible) sf_fault("the web view is not visible");
    check_bounds("start-up");
    return 1;
}

static int step_assets(void) {
    g_step_name = "the page's files";
    check_assets();
    return 1;
}

static const char *const kNotFound = "\"Command nope not found\"";

static int step_calls(void) {
    g_step_name = "calls";
    send_call(1, "{\"id\":1,\"cmd\":\"fit_window\",\"args\":{\"contentHeight\":0},\"raw\":false}", OK_NULL, NULL, NULL);
    send_call(2, "{\"id\":2,\"cmd\":\"get_performance_mode\",\"args\":{},\"raw\":false}", OK_ANY, NULL, NULL);
    send_call(3, "{\"id\":3,\"cmd\":\"nope\",\"args\":{},\"raw\":false}", ERROR_TEXT, kNotFound, NULL);
    send_call(4, "{\"id\":4,\"cmd\":\"fit_window\",\"args\":{},\"raw\":false}", ERROR_TEXT,
              "\"command fit_window missing required key contentHeight\"", NULL);
    send_call(5, "{\"id\":5}", ERROR_TEXT, "\"invalid command message\"", NULL);
    /* Nobody but the page's own origin may call. */
    send_call(6, "{\"id\":6,\"cmd\":\"fit_window\",\"args\":{\"contentHeight\":0}}", NEVER, NULL,
              L"https://evil.example/");
    send_call(7, "{\"id\":7,\"cmd\":\"fit_window\",\"args\":{\"contentHeight\":0}}", NEVER, NULL,
              L"http://cvh.localhost.evil.example/");
    send_call(8, "{\"id\":8,\"cmd\":\"fit_window\",\"args\":{\"contentHeight\":0}}", NEVER, NULL,
              L"http://cvh.localhost@evil.example/");
    sf_raise_web_message(sf_view.source, NULL); /* a message that is no string */
    /* Answered inline after the ones above would have been, had they been taken. */
    send_call(9, "{\"id\":9,\"cmd\":\"fit_window\",\"args\":{\"contentHeight\":0}}", OK_NULL, NULL, NULL);
    return 1;
}

static int step_calls_answered(void) {
    g_step_name = "the calls' answers";
    int d = sf_view.document;
    return answered(d, 1) && answered(d, 2) && answered(d, 3) && answered(d, 4) && answered(d, 5) && answered(d, 9);
}

/* A play session without Steam or the game: its first step is an event, then it fails. */
static int step_play(void) {
    g_step_name = "an event";
    send_call(10, "{\"id\":10,\"cmd\":\"play\",\"args\":{},\"raw\":false}", ANY, NULL, NULL);
    return 1;
}

static int step_play_answered(void) {
    g_step_name = "the event and the play answer";
    Call *c = find_call(sf_view.document, 10);
    if (!c || !c->answers) return 0;
    if (c->events_before < 1) sf_fault("no play-progress event reached the page before the play answer");
    return 1;
}

static int step_navigations(void) {
    g_step_name = "navigations";
    static const wchar_t *const refused[] = {
        L"https://evil.example/", L"http://cvh.localhost.evil.example/", L"http://cvh.localhost@evil.example/",
        L"http://cvh.localhost:8080/", L"file:///C:/windows/win.ini", L"javascript:alert(1)", L"about:blank",
        L"HTTP://CVH.LOCALHOSTX/"};
    for (size_t i = 0; i < sizeof refused / sizeof *refused; ++i)
        if (!sf_raise_navigation_starting(refused[i], TRUE)) sf_fault("the navigation to %ls was let through", refused[i]);
    if (sf_raise_navigation_starting(ORIGIN L"/index.html", TRUE)) sf_fault("the page's own document was refused");
    if (!sf_raise_new_window(L"https://example.com/")) sf_fault("a new window was not refused");
    if (!sf_raise_new_window(ORIGIN L"/index.html")) sf_fault("a new window of the page was not refused");
    return 1;
}

static int step_window(void) {
    g_step_name = "resize, move, DPI change, minimise and restore";
    HWND w = sf_view.parent;
    RECT r;
    GetWindowRect(w, &r);
    SetWindowPos(w, NULL, 0, 0, r.right - r.left + 37, r.bottom - r.top + 23, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    check_bounds("a resize");

    int before = sf_view.position_notices;
    SetWindowPos(w, NULL, r.left + 15, r.top + 9, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (sf_view.position_notices == before)
        sf_fault("the window moved and the web view was not told (NotifyParentWindowPositionChanged)");

    GetWindowRect(w, &r);
    RECT suggested = {r.left, r.top, r.left + (r.right - r.left) * 3 / 2, r.top + (r.bottom - r.top) * 3 / 2};
    SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(144, 144), (LPARAM)&suggested);
    check_bounds("a DPI change");
    SetWindowPos(w, NULL, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
    check_bounds("a DPI change back");

    ShowWindow(w, SW_MINIMIZE);
    if (sf_view.visible) sf_fault("the window is minimised and the web view is still visible");
    ShowWindow(w, SW_RESTORE);
    if (!sf_view.visible) sf_fault("the window is restored and the web view is still hidden");
    check_bounds("a restore");
    return 1;
}

/* The player reloads (F5) while the document's calls are still on their way: the new
   document's calls use the same numbers, and no answer of the old one may reach it. */
static int step_reload(void) {
    g_step_name = "a reload with calls in flight";
    send_call(11, "{\"id\":11,\"cmd\":\"fit_window\",\"args\":{\"contentHeight\":0},\"raw\":false}", OK_NULL, NULL,
              NULL);
    send_call(12, "{\"id\":12,\"cmd\":\"get_performance_mode\",\"args\":{},\"raw\":false}", ANY, NULL, NULL);
    /* The reload, at once: the answers above are still queued for the window's thread. */
    if (sf_raise_navigation_starting(sf_view.source, TRUE)) {
        sf_fault("the reload was refused");
        return 1;
    }
    sf_view.document++;
    sf_raise_content_loading();
    sf_raise_navigation_completed(TRUE);
    send_call(11, "{\"id\":11,\"cmd\":\"nope\",\"args\":{},\"raw\":false}", ERROR_TEXT, kNotFound, NULL);
    send_call(12, "{\"id\":12,\"cmd\":\"fit_window\",\"args\":{\"contentHeight\":0},\"raw\":false}", OK_NULL, NULL,
              NULL);
    return 1;
}

static int step_reload_answered(void) {
    g_step_name = "the new document's answers";
    int d = sf_view.document;
    return answered(d, 11) && answered(d, 12);
}

/* The page's process ends: the launcher must load the page again. */
static int step_process_failed(void) {
    g_step_name = "the page's process ending";
    int navigations = sf_view.navigations;
    g_wait_document = sf_view.document + 1;
    sf_raise_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    if (sf_view.navigations == navigations) {
        sf_fault("the page's process ended and the launcher did not load the page again");
        g_wait_document = 0;
    }
    return 1;
}

static int step_reloaded_after_failure(void) {
    g_step_name = "the page loaded again";
    if (!g_wait_document) return 1;
    if (sf_view.document < g_wait_document) return 0;
    if (!sf_view.source || wcscmp(sf_view.source, ORIGIN L"/index.html"))
        sf_fault("after the page's process ended the launcher opened %ls", sf_view.source ? sf_view.source : L"nothing");
    send_call(1, "{\"id\":1,\"cmd\":\"fit_window\",\"args\":{\"contentHeight\":0},\"raw\":false}", OK_NULL, NULL, NULL);
    return 1;
}

static int step_reloaded_answers(void) {
    g_step_name = "a call of the page loaded again";
    return !g_wait_document || answered(sf_view.document, 1);
}

/* WM_CLOSE with an answer still on its way: the launcher ends cleanly, holding nothing. */
static int step_close(void) {
    g_step_name = "closing with an answer in flight";
    send_call(2, "{\"id\":2,\"cmd\":\"get_performance_mode\",\"args\":{},\"raw\":false}", ANY, NULL, NULL);
    PostMessageW(sf_view.parent, WM_CLOSE, 0, 0);
    return 1;
}

static const Step g_main_steps[] = {step_first_document, step_assets, step_calls, step_calls_answered,
                                    step_play, step_play_answered, step_navigations, step_window,
                                    step_reload, step_reload_answered, step_process_failed,
                                    step_reloaded_after_failure, step_reloaded_answers, step_close};
#define N_MAIN_STEPS ((int)(sizeof g_main_steps / sizeof *g_main_steps))

static void CALLBACK tick(HWND hwnd, UINT msg, UINT_PTR id, DWORD time) {
    (void)hwnd;
    (void)msg;
    (void)time;
    while (g_step < N_MAIN_STEPS) {
        if (!g_main_steps[g_step]()) {
            if (GetTickCount64() - g_step_started > GUARD_MS) {
                sf_fault("the script waited in vain for %s", g_step_name);
                g_step = N_MAIN_STEPS;
                PostMessageW(sf_view.parent, WM_CLOSE, 0, 0);
                break;
            }
            return;
        }
        g_done_steps = ++g_step;
        g_step_started = GetTickCount64();
    }
    KillTimer(NULL, id);
    g_finished = 1;
}

static void start_main(void) {
    g_step_started = GetTickCount64();
    g_timer = SetTimer(NULL, 0, 10, tick);
    if (!g_timer) sf_fault("cannot start the script's timer (error %lu)", GetLastError());
}

/* ---- the hooks ----------------------------------------------------------------------- */

static BOOL CALLBACK find_main_window(HWND hwnd, LPARAM out) {
    if (IsWindowVisible(hwnd) && !GetParent(hwnd)) {
        *(HWND *)out = hwnd;
        return FALSE;
    }
    return TRUE;
}

void script_on_environment(void) {
    if (g_script == SCRIPT_CLOSE_IN_ENVIRONMENT) {
        HWND main = NULL;
        EnumThreadWindows(GetCurrentThreadId(), find_main_window, (LPARAM)&main);
        if (!main) sf_fault("the launcher asked for the environment before its window exists");
        else PostMessageW(main, WM_CLOSE, 0, 0); /* before the environment's completion */
        g_finished = 1;
    }
}

void script_on_controller(HWND parent) {
    if (g_script == SCRIPT_CLOSE_IN_CONTROLLER) {
        /* The completion never comes on its own: the window goes first, and the runtime
           ends the creation with E_ABORT as it goes. */
        PostMessageW(parent, WM_CLOSE, 0, 0);
        g_finished = 1;
        return;
    }
    if (g_script == SCRIPT_CLOSE_IN_ENVIRONMENT) sf_fault("the launcher asked for a web view after its window closed");
    sf_complete_controller_later();
}

void script_on_document(int document) {
    if (g_script == SCRIPT_MAIN && document == 1 && !g_timer) start_main();
}

void script_on_parent_destroyed(void) {}

void script_finish_report(void) {
    if (!script_enabled()) return;
    if (!g_finished)
        sf_fault("the script ended at \"%s\" (%d of %d steps done)", g_step_name, g_done_steps,
                 g_script == SCRIPT_MAIN ? N_MAIN_STEPS : 1);
}
