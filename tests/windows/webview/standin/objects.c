/* A stand-in for the web-view runtime, for the tests: the loader's two functions and the
   objects the launcher's window uses, against the SDK's own header. It keeps the
   runtime's contract where a caller could get it wrong: completions come later on the
   window's thread, never inside the call that asked; every call must come from that
   thread, in a single-threaded apartment; objects are never freed, so a release too many
   or a use after the last release is caught; at process end every object the launcher
   still holds references to is reported. Any other method answers E_NOTIMPL and says
   which it was. */
#include "core.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "forward.h"
#include "vtable_names.h"

ViewState sf_view;

/* ---- faults and the report ---------------------------------------------------------- */

static CRITICAL_SECTION g_lock;
static char *g_faults;
static size_t g_faults_len;
static int g_fault_count;
static DWORD g_thread;
static HWND g_queue;
static Obj *g_objects;
static int g_serial;

static void append_line(const char *prefix, const char *fmt, va_list ap) {
    char line[1024];
    int n = snprintf(line, sizeof line, "%s", prefix);
    vsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
    fprintf(stderr, "webview stand-in: %s\n", line);
    fflush(stderr);
    EnterCriticalSection(&g_lock);
    size_t len = strlen(line);
    char *grown = realloc(g_faults, g_faults_len + len + 2);
    if (grown) {
        g_faults = grown;
        memcpy(g_faults + g_faults_len, line, len);
        g_faults_len += len;
        g_faults[g_faults_len++] = '\n';
        g_faults[g_faults_len] = 0;
    }
    LeaveCriticalSection(&g_lock);
}

void sf_fault(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    append_line("fault: ", fmt, ap);
    va_end(ap);
    InterlockedIncrement((LONG *)&g_fault_count);
}

void sf_note(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    append_line("", fmt, ap);
    va_end(ap);
}

/* Written once the launcher's process ends: every fault, every object still referenced,
   and the verdict, to stderr and to the file CVH_WEBVIEW_REPORT names. */
static void write_report(void) {
    script_finish_report();
    for (Obj *o = g_objects; o; o = o->next)
        if (o->refs > 0) sf_fault("%s #%d still has %ld reference(s) at process end", o->iface, o->serial, o->refs);
    const char *verdict = g_fault_count ? "result: failed" : "result: ok";
    fprintf(stderr, "webview stand-in: %s\n", verdict);
    wchar_t path[MAX_PATH];
    if (GetEnvironmentVariableW(L"CVH_WEBVIEW_REPORT", path, MAX_PATH) > 0) {
        FILE *f = _wfopen(path, L"wb");
        if (f) {
            if (g_faults) fputs(g_faults, f);
            fprintf(f, "%s\n", verdict);
            fclose(f);
        }
    }
}

/* ---- text helpers ------------------------------------------------------------------- */

wchar_t *sf_wcsdup(const wchar_t *s) {
    if (!s) return NULL;
    size_t n = (wcslen(s) + 1) * sizeof(wchar_t);
    wchar_t *d = malloc(n);
    if (d) memcpy(d, s, n);
    return d;
}

static LPWSTR co_dup(const wchar_t *s) {
    size_t n = (wcslen(s ? s : L"") + 1) * sizeof(wchar_t);
    LPWSTR d = CoTaskMemAlloc(n);
    if (d) memcpy(d, s ? s : L"", n);
    return d;
}

char *sf_utf8(const wchar_t *s) {
    if (!s) return NULL;
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, NULL, 0, NULL, NULL);
    char *d = malloc(n > 0 ? (size_t)n : 1);
    if (!d) return NULL;
    if (n <= 0 || !WideCharToMultiByte(CP_UTF8, 0, s, -1, d, n, NULL, NULL)) d[0] = 0;
    return d;
}

/* ---- objects ------------------------------------------------------------------------ */

static int on_window_thread(const char *what) {
    if (GetCurrentThreadId() != g_thread) {
        sf_fault("%s called on thread %lu, not on the window's thread %lu", what, GetCurrentThreadId(), g_thread);
        return 0;
    }
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    if (FAILED(CoGetApartmentType(&type, &qualifier)) || (type != APTTYPE_STA && type != APTTYPE_MAINSTA)) {
        sf_fault("%s called outside a single-threaded apartment", what);
        return 0;
    }
    return 1;
}

int sf_enter(Obj *o, const char *method) {
    char what[160];
    snprintf(what, sizeof what, "%s::%s", o->iface, method);
    if (o->dead) {
        sf_fault("%s called after the object's last Release", what);
        return 0;
    }
    return on_window_thread(what);
}

static HRESULT not_implemented(Obj *o, int slot) {
    const char *name = (size_t)slot < o->n_names ? o->names[slot] : "?";
    sf_enter(o, name);
    sf_fault("%s::%s is not implemented by the stand-in (E_NOTIMPL)", o->iface, name);
    return E_NOTIMPL;
}

/* One stub per vtable slot, each knowing its index; the x64 calling convention lets a
   stub that takes only `This` stand for a method of any signature. */
#define S(n) \
    static HRESULT STDMETHODCALLTYPE stub##n(Obj *o) { return not_implemented(o, n); }
#define D10(d) S(d##0) S(d##1) S(d##2) S(d##3) S(d##4) S(d##5) S(d##6) S(d##7) S(d##8) S(d##9)
S(0) S(1) S(2) S(3) S(4) S(5) S(6) S(7) S(8) S(9) D10(1) D10(2) D10(3) D10(4) D10(5) D10(6) D10(7) D10(8)
#undef S
#define S(n) (void *)stub##n,
#undef D10
#define D10(d) S(d##0) S(d##1) S(d##2) S(d##3) S(d##4) S(d##5) S(d##6) S(d##7) S(d##8) S(d##9)
static void *const g_stubs[] = {S(0) S(1) S(2) S(3) S(4) S(5) S(6) S(7) S(8) S(9) D10(1) D10(2) D10(3) D10(4)
                                    D10(5) D10(6) D10(7) D10(8)};
#undef S
#undef D10

static HRESULT STDMETHODCALLTYPE obj_qi(Obj *o, REFIID riid, void **out);

static ULONG STDMETHODCALLTYPE obj_addref(Obj *o) {
    if (!sf_enter(o, "AddRef")) return 0;
    return (ULONG)++o->refs;
}

static ULONG STDMETHODCALLTYPE obj_release(Obj *o) {
    if (o->dead) {
        sf_fault("%s #%d released once too often (or used after its last Release)", o->iface, o->serial);
        return 0;
    }
    if (!sf_enter(o, "Release")) return 0;
    if (--o->refs == 0) o->dead = 1; /* never freed: a later call is caught */
    return (ULONG)o->refs;
}

/* Fills a vtable of `size` bytes: every slot a stub, then IUnknown. */
static void init_vtbl(void *vtbl, size_t size) {
    void **slots = vtbl;
    size_t n = size / sizeof(void *);
    if (n > sizeof g_stubs / sizeof g_stubs[0]) abort();
    for (size_t i = 0; i < n; ++i) slots[i] = g_stubs[i];
    slots[0] = (void *)obj_qi;
    slots[1] = (void *)obj_addref;
    slots[2] = (void *)obj_release;
}

/* The interfaces each kind of object answers QueryInterface for. */
typedef struct Kind {
    const char *iface;
    const char *const *names;
    size_t n_names;
    const IID *iids[3];
} Kind;

typedef struct Any {
    Obj o;
    const Kind *kind;
} Any;

static HRESULT STDMETHODCALLTYPE obj_qi(Obj *o, REFIID riid, void **out) {
    if (!out) return E_POINTER;
    *out = NULL;
    if (!sf_enter(o, "QueryInterface")) return E_UNEXPECTED;
    const Kind *k = ((Any *)o)->kind;
    int ok = IsEqualIID(riid, &IID_IUnknown);
    for (int i = 0; i < 3 && k->iids[i] && !ok; ++i) ok = IsEqualIID(riid, k->iids[i]);
    if (!ok) return E_NOINTERFACE;
    ++o->refs;
    *out = o;
    return S_OK;
}

/* A new object with one reference, the caller's. */
static void *new_obj(size_t size, const void *vtbl, const Kind *kind) {
    Any *a = calloc(1, size);
    if (!a) abort();
    a->o.vtbl = vtbl;
    a->o.iface = kind->iface;
    a->o.names = kind->names;
    a->o.n_names = kind->n_names;
    a->o.refs = 1;
    a->o.serial = ++g_serial;
    a->kind = kind;
    EnterCriticalSection(&g_lock);
    a->o.next = g_objects;
    g_objects = &a->o;
    LeaveCriticalSection(&g_lock);
    return a;
}

#define KIND(var, I, ...) static const Kind var = {#I, I##_names, sizeof I##_names / sizeof *I##_names, {__VA_ARGS__}}

/* The stand-in's own hold of an object it passes to a handler, let go after the call. */
static void drop(void *p) { obj_release(p); }

/* ---- the window thread's queue ------------------------------------------------------ */

#define SF_RUN (WM_APP + 0x57)
typedef struct Task {
    void (*fn)(void *);
    void *arg;
} Task;

static LRESULT CALLBACK queue_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == SF_RUN) {
        Task *t = (Task *)lp;
        t->fn(t->arg);
        free(t);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void sf_post(void (*fn)(void *), void *arg) {
    Task *t = malloc(sizeof *t);
    if (!t) abort();
    t->fn = fn;
    t->arg = arg;
    if (!g_queue || !PostMessageW(g_queue, SF_RUN, 0, (LPARAM)t)) {
        sf_fault("cannot queue work for the window's thread (error %lu)", GetLastError());
        free(t);
    }
}

void core_post(void (*fn)(void *), void *arg) { sf_post(fn, arg); }

/* ---- handlers ----------------------------------------------------------------------- */

typedef struct AnyHandlerVtbl {
    void *qi;
    ULONG(STDMETHODCALLTYPE *AddRef)(void *);
    ULONG(STDMETHODCALLTYPE *Release)(void *);
    HRESULT(STDMETHODCALLTYPE *Invoke)(void *, void *, void *);
} AnyHandlerVtbl;
typedef struct AnyHandler {
    const AnyHandlerVtbl *lpVtbl;
} AnyHandler;
typedef struct AnyCompletionVtbl {
    void *qi;
    ULONG(STDMETHODCALLTYPE *AddRef)(void *);
    ULONG(STDMETHODCALLTYPE *Release)(void *);
    HRESULT(STDMETHODCALLTYPE *Invoke)(void *, HRESULT, void *);
} AnyCompletionVtbl;
typedef struct AnyCompletion {
    const AnyCompletionVtbl *lpVtbl;
} AnyCompletion;

static INT64 g_next_token = 1;

static HRESULT add_handler(HandlerList *list, void *handler, EventRegistrationToken *token) {
    if (!handler || !token) return E_POINTER;
    if (list->n == SF_MAX_HANDLERS) return E_OUTOFMEMORY;
    ((AnyHandler *)handler)->lpVtbl->AddRef(handler);
    list->items[list->n].handler = handler;
    list->items[list->n].token = g_next_token;
    token->value = g_next_token++;
    list->n++;
    return S_OK;
}

static HRESULT remove_handler(HandlerList *list, EventRegistrationToken token) {
    for (int i = 0; i < list->n; ++i)
        if (list->items[i].token == token.value) {
            IUnknown *h = list->items[i].handler;
            list->items[i] = list->items[--list->n];
            ((AnyHandler *)h)->lpVtbl->Release(h);
            return S_OK;
        }
    return S_OK;
}

static void clear_handlers(HandlerList *list) {
    while (list->n > 0) {
        IUnknown *h = list->items[--list->n].handler;
        ((AnyHandler *)h)->lpVtbl->Release(h);
    }
}

/* Raises one event: every handler in turn, with `args` held by the stand-in meanwhile. */
static void raise(HandlerList *list, void *sender, void *args) {
    /* A handler may remove itself while it runs: walk a copy. */
    HandlerList now = *list;
    for (int i = 0; i < now.n; ++i) ((AnyHandler *)now.items[i].handler)->lpVtbl->AddRef(now.items[i].handler);
    for (int i = 0; i < now.n; ++i) {
        AnyHandler *h = (AnyHandler *)now.items[i].handler;
        HRESULT hr = h->lpVtbl->Invoke(h, sender, args);
        if (FAILED(hr)) sf_note("an event handler answered 0x%08lX", (unsigned long)hr);
        h->lpVtbl->Release(h);
    }
}

/* ---- the objects' kinds ------------------------------------------------------------- */

KIND(k_env, ICoreWebView2Environment, &IID_ICoreWebView2Environment);
KIND(k_controller, ICoreWebView2Controller2, &IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2);
KIND(k_view, ICoreWebView2, &IID_ICoreWebView2);
KIND(k_settings, ICoreWebView2Settings, &IID_ICoreWebView2Settings);
KIND(k_nav_args, ICoreWebView2NavigationStartingEventArgs, &IID_ICoreWebView2NavigationStartingEventArgs);
KIND(k_newwin_args, ICoreWebView2NewWindowRequestedEventArgs, &IID_ICoreWebView2NewWindowRequestedEventArgs);
KIND(k_msg_args, ICoreWebView2WebMessageReceivedEventArgs, &IID_ICoreWebView2WebMessageReceivedEventArgs);
KIND(k_res_args, ICoreWebView2WebResourceRequestedEventArgs, &IID_ICoreWebView2WebResourceRequestedEventArgs);
KIND(k_request, ICoreWebView2WebResourceRequest, &IID_ICoreWebView2WebResourceRequest);
KIND(k_response, ICoreWebView2WebResourceResponse, &IID_ICoreWebView2WebResourceResponse);
KIND(k_failed_args, ICoreWebView2ProcessFailedEventArgs, &IID_ICoreWebView2ProcessFailedEventArgs);
KIND(k_done_args, ICoreWebView2NavigationCompletedEventArgs, &IID_ICoreWebView2NavigationCompletedEventArgs);
KIND(k_loading_args, ICoreWebView2ContentLoadingEventArgs, &IID_ICoreWebView2ContentLoadingEventArgs);

typedef struct Settings {
    Any a;
    BOOL script, messages, zoom, devtools;
} Settings;

typedef struct View {
    Any a;
    Settings *settings;
    HandlerList navigation_starting, content_loading, navigation_completed, process_failed, web_message,
        new_window, resource_requested;
} View;

typedef struct Controller {
    Any a;
    View *view;
    COREWEBVIEW2_COLOR background;
} Controller;

typedef struct Environment {
    Any a;
} Environment;

static ICoreWebView2EnvironmentVtbl v_env;
static ICoreWebView2Controller2Vtbl v_controller;
static ICoreWebView2Vtbl v_view;
static ICoreWebView2SettingsVtbl v_settings;
static ICoreWebView2NavigationStartingEventArgsVtbl v_nav_args;
static ICoreWebView2NewWindowRequestedEventArgsVtbl v_newwin_args;
static ICoreWebView2WebMessageReceivedEventArgsVtbl v_msg_args;
static ICoreWebView2WebResourceRequestedEventArgsVtbl v_res_args;
static ICoreWebView2WebResourceRequestVtbl v_request;
static ICoreWebView2WebResourceResponseVtbl v_response;
static ICoreWebView2ProcessFailedEventArgsVtbl v_failed_args;
static ICoreWebView2NavigationCompletedEventArgsVtbl v_done_args;
static ICoreWebView2ContentLoadingEventArgsVtbl v_loading_args;

static Environment *g_env;
static Controller *g_controller;
static View *g_view;

#define ENTER(p, m) \
    if (!sf_enter((Obj *)(p), m)) return E_UNEXPECTED
#define OUT_PTR(p) \
    if (!(p)) return E_POINTER

/* ---- settings ----------------------------------------------------------------------- */

#define BOOL_PROP(Name, field)                                                                   \
    static HRESULT STDMETHODCALLTYPE set_get_##Name(ICoreWebView2Settings *This, BOOL *v) {      \
        ENTER(This, "get_" #Name);                                                              \
        OUT_PTR(v);                                                                              \
        *v = ((Settings *)This)->field;                                                          \
        return S_OK;                                                                             \
    }                                                                                            \
    static HRESULT STDMETHODCALLTYPE set_put_##Name(ICoreWebView2Settings *This, BOOL v) {       \
        ENTER(This, "put_" #Name);                                                              \
        ((Settings *)This)->field = v;                                                           \
        return S_OK;                                                                             \
    }
BOOL_PROP(IsScriptEnabled, script)
BOOL_PROP(IsWebMessageEnabled, messages)
BOOL_PROP(IsZoomControlEnabled, zoom)
BOOL_PROP(AreDevToolsEnabled, devtools)

/* ---- event arguments ---------------------------------------------------------------- */

typedef struct NavArgs {
    Any a;
    wchar_t *uri;
    BOOL user, cancel;
    UINT64 id;
} NavArgs;

static HRESULT STDMETHODCALLTYPE nav_get_Uri(ICoreWebView2NavigationStartingEventArgs *This, LPWSTR *uri) {
    ENTER(This, "get_Uri");
    OUT_PTR(uri);
    *uri = co_dup(((NavArgs *)This)->uri);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE nav_get_IsUserInitiated(ICoreWebView2NavigationStartingEventArgs *This, BOOL *v) {
    ENTER(This, "get_IsUserInitiated");
    OUT_PTR(v);
    *v = ((NavArgs *)This)->user;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE nav_get_IsRedirected(ICoreWebView2NavigationStartingEventArgs *This, BOOL *v) {
    ENTER(This, "get_IsRedirected");
    OUT_PTR(v);
    *v = FALSE;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE nav_get_Cancel(ICoreWebView2NavigationStartingEventArgs *This, BOOL *v) {
    ENTER(This, "get_Cancel");
    OUT_PTR(v);
    *v = ((NavArgs *)This)->cancel;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE nav_put_Cancel(ICoreWebView2NavigationStartingEventArgs *This, BOOL v) {
    ENTER(This, "put_Cancel");
    ((NavArgs *)This)->cancel = v;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE nav_get_NavigationId(ICoreWebView2NavigationStartingEventArgs *This, UINT64 *v) {
    ENTER(This, "get_NavigationId");
    OUT_PTR(v);
    *v = ((NavArgs *)This)->id;
    return S_OK;
}

typedef struct NewWinArgs {
    Any a;
    wchar_t *uri;
    BOOL handled;
} NewWinArgs;

static HRESULT STDMETHODCALLTYPE nw_get_Uri(ICoreWebView2NewWindowRequestedEventArgs *This, LPWSTR *uri) {
    ENTER(This, "get_Uri");
    OUT_PTR(uri);
    *uri = co_dup(((NewWinArgs *)This)->uri);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE nw_put_Handled(ICoreWebView2NewWindowRequestedEventArgs *This, BOOL v) {
    ENTER(This, "put_Handled");
    ((NewWinArgs *)This)->handled = v;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE nw_get_Handled(ICoreWebView2NewWindowRequestedEventArgs *This, BOOL *v) {
    ENTER(This, "get_Handled");
    OUT_PTR(v);
    *v = ((NewWinArgs *)This)->handled;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE nw_get_IsUserInitiated(ICoreWebView2NewWindowRequestedEventArgs *This, BOOL *v) {
    ENTER(This, "get_IsUserInitiated");
    OUT_PTR(v);
    *v = TRUE;
    return S_OK;
}

typedef struct MsgArgs {
    Any a;
    wchar_t *source, *text;
} MsgArgs;

static HRESULT STDMETHODCALLTYPE msg_get_Source(ICoreWebView2WebMessageReceivedEventArgs *This, LPWSTR *v) {
    ENTER(This, "get_Source");
    OUT_PTR(v);
    *v = co_dup(((MsgArgs *)This)->source);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE msg_get_WebMessageAsJson(ICoreWebView2WebMessageReceivedEventArgs *This,
                                                          LPWSTR *v) {
    ENTER(This, "get_WebMessageAsJson");
    OUT_PTR(v);
    /* Good enough for the tests: a string message as a JSON string is not asked for. */
    *v = co_dup(((MsgArgs *)This)->text ? ((MsgArgs *)This)->text : L"{\"not\":\"a string\"}");
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE msg_TryGetWebMessageAsString(ICoreWebView2WebMessageReceivedEventArgs *This,
                                                              LPWSTR *v) {
    ENTER(This, "TryGetWebMessageAsString");
    OUT_PTR(v);
    *v = NULL;
    if (!((MsgArgs *)This)->text) return E_INVALIDARG; /* what the runtime answers for a non-string */
    *v = co_dup(((MsgArgs *)This)->text);
    return S_OK;
}

typedef struct Request {
    Any a;
    wchar_t *uri, *method;
} Request;

static HRESULT STDMETHODCALLTYPE req_get_Uri(ICoreWebView2WebResourceRequest *This, LPWSTR *v) {
    ENTER(This, "get_Uri");
    OUT_PTR(v);
    *v = co_dup(((Request *)This)->uri);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE req_get_Method(ICoreWebView2WebResourceRequest *This, LPWSTR *v) {
    ENTER(This, "get_Method");
    OUT_PTR(v);
    *v = co_dup(((Request *)This)->method);
    return S_OK;
}

typedef struct Response {
    Any a;
    IStream *content;
    int status;
    wchar_t *reason, *headers;
} Response;

static HRESULT STDMETHODCALLTYPE resp_get_StatusCode(ICoreWebView2WebResourceResponse *This, int *v) {
    ENTER(This, "get_StatusCode");
    OUT_PTR(v);
    *v = ((Response *)This)->status;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE resp_put_StatusCode(ICoreWebView2WebResourceResponse *This, int v) {
    ENTER(This, "put_StatusCode");
    ((Response *)This)->status = v;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE resp_get_ReasonPhrase(ICoreWebView2WebResourceResponse *This, LPWSTR *v) {
    ENTER(This, "get_ReasonPhrase");
    OUT_PTR(v);
    *v = co_dup(((Response *)This)->reason);
    return S_OK;
}

typedef struct ResArgs {
    Any a;
    Request *request;
    Response *response; /* the stand-in's own reference while set */
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
} ResArgs;

static HRESULT STDMETHODCALLTYPE res_get_Request(ICoreWebView2WebResourceRequestedEventArgs *This,
                                                 ICoreWebView2WebResourceRequest **v) {
    ENTER(This, "get_Request");
    OUT_PTR(v);
    Request *r = ((ResArgs *)This)->request;
    r->a.o.refs++;
    *v = (ICoreWebView2WebResourceRequest *)r;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE res_get_Response(ICoreWebView2WebResourceRequestedEventArgs *This,
                                                  ICoreWebView2WebResourceResponse **v) {
    ENTER(This, "get_Response");
    OUT_PTR(v);
    Response *r = ((ResArgs *)This)->response;
    if (r) r->a.o.refs++;
    *v = (ICoreWebView2WebResourceResponse *)r;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE res_put_Response(ICoreWebView2WebResourceRequestedEventArgs *This,
                                                  ICoreWebView2WebResourceResponse *v) {
    ENTER(This, "put_Response");
    ResArgs *args = (ResArgs *)This;
    if (v) {
        if (((Obj *)v)->vtbl != &v_response) return E_INVALIDARG;
        if (!sf_enter((Obj *)v, "(as a response)")) return E_INVALIDARG;
        ((Obj *)v)->refs++;
    }
    if (args->response) drop(args->response);
    args->response = (Response *)v;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE res_get_ResourceContext(ICoreWebView2WebResourceRequestedEventArgs *This,
                                                         COREWEBVIEW2_WEB_RESOURCE_CONTEXT *v) {
    ENTER(This, "get_ResourceContext");
    OUT_PTR(v);
    *v = ((ResArgs *)This)->context;
    return S_OK;
}

typedef struct FailedArgs {
    Any a;
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
} FailedArgs;

static HRESULT STDMETHODCALLTYPE failed_get_ProcessFailedKind(ICoreWebView2ProcessFailedEventArgs *This,
                                                              COREWEBVIEW2_PROCESS_FAILED_KIND *v) {
    ENTER(This, "get_ProcessFailedKind");
    OUT_PTR(v);
    *v = ((FailedArgs *)This)->kind;
    return S_OK;
}

typedef struct DoneArgs {
    Any a;
    BOOL success;
    UINT64 id;
} DoneArgs;

static HRESULT STDMETHODCALLTYPE done_get_IsSuccess(ICoreWebView2NavigationCompletedEventArgs *This, BOOL *v) {
    ENTER(This, "get_IsSuccess");
    OUT_PTR(v);
    *v = ((DoneArgs *)This)->success;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE done_get_WebErrorStatus(ICoreWebView2NavigationCompletedEventArgs *This,
                                                         COREWEBVIEW2_WEB_ERROR_STATUS *v) {
    ENTER(This, "get_WebErrorStatus");
    OUT_PTR(v);
    *v = ((DoneArgs *)This)->success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                                     : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE done_get_NavigationId(ICoreWebView2NavigationCompletedEventArgs *This, UINT64 *v) {
    ENTER(This, "get_NavigationId");
    OUT_PTR(v);
    *v = ((DoneArgs *)This)->id;
    return S_OK;
}

typedef struct LoadingArgs {
    Any a;
    UINT64 id;
} LoadingArgs;

static HRESULT STDMETHODCALLTYPE loading_get_IsErrorPage(ICoreWebView2ContentLoadingEventArgs *This, BOOL *v) {
    ENTER(This, "get_IsErrorPage");
    OUT_PTR(v);
    *v = FALSE;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE loading_get_NavigationId(ICoreWebView2ContentLoadingEventArgs *This, UINT64 *v) {
    ENTER(This, "get_NavigationId");
    OUT_PTR(v);
    *v = ((LoadingArgs *)This)->id;
    return S_OK;
}

/* ---- raising events ----------------------------------------------------------------- */

static UINT64 g_navigation_id;

int sf_raise_navigation_starting(const wchar_t *uri, BOOL user_initiated) {
    if (!g_view) return 1;
    NavArgs *a = new_obj(sizeof *a, &v_nav_args, &k_nav_args);
    a->uri = sf_wcsdup(uri);
    a->user = user_initiated;
    a->id = ++g_navigation_id;
    raise(&g_view->navigation_starting, g_view, a);
    int cancelled = a->cancel;
    drop(a);
    return cancelled;
}

int core_navigation_starting(const wchar_t *uri, BOOL user_initiated) {
    return sf_raise_navigation_starting(uri, user_initiated);
}

int sf_raise_new_window(const wchar_t *uri) {
    if (!g_view) return 0;
    NewWinArgs *a = new_obj(sizeof *a, &v_newwin_args, &k_newwin_args);
    a->uri = sf_wcsdup(uri);
    raise(&g_view->new_window, g_view, a);
    int handled = a->handled;
    drop(a);
    return handled;
}

int core_new_window_requested(const wchar_t *uri) { return sf_raise_new_window(uri); }

void sf_raise_content_loading(void) {
    if (!g_view) return;
    LoadingArgs *a = new_obj(sizeof *a, &v_loading_args, &k_loading_args);
    a->id = g_navigation_id;
    raise(&g_view->content_loading, g_view, a);
    drop(a);
}

void sf_raise_navigation_completed(BOOL success) {
    if (!g_view) return;
    DoneArgs *a = new_obj(sizeof *a, &v_done_args, &k_done_args);
    a->success = success;
    a->id = g_navigation_id;
    raise(&g_view->navigation_completed, g_view, a);
    drop(a);
}

void core_navigation_completed(BOOL success) { sf_raise_navigation_completed(success); }

void sf_raise_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    if (!g_view) return;
    FailedArgs *a = new_obj(sizeof *a, &v_failed_args, &k_failed_args);
    a->kind = kind;
    raise(&g_view->process_failed, g_view, a);
    drop(a);
}

void core_process_failed(void) { sf_raise_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED); }

void sf_raise_web_message(const wchar_t *source, const wchar_t *text) {
    if (!g_view || sf_view.closed) return;
    MsgArgs *a = new_obj(sizeof *a, &v_msg_args, &k_msg_args);
    a->source = sf_wcsdup(source);
    a->text = sf_wcsdup(text);
    raise(&g_view->web_message, g_view, a);
    drop(a);
}

void core_web_message(const wchar_t *source, const wchar_t *text) { sf_raise_web_message(source, text); }

/* The SDK's filter: '*' matches any run of characters, everything else itself. */
static int wildcard(const wchar_t *pattern, const wchar_t *s) {
    if (!*pattern) return !*s;
    if (*pattern == L'*') return wildcard(pattern + 1, s) || (*s && wildcard(pattern, s + 1));
    return *s && towlower(*pattern) == towlower(*s) && wildcard(pattern + 1, s + 1);
}

int sf_filter_covers(const wchar_t *uri) {
    for (int i = 0; i < sf_view.n_filters; ++i)
        if (wildcard(sf_view.filters[i], uri)) return 1;
    return 0;
}

void sf_served_free(Served *s) {
    free(s->reason);
    free(s->headers);
    free(s->body);
    memset(s, 0, sizeof *s);
}

int sf_raise_resource_request(const wchar_t *uri, const wchar_t *method, const wchar_t *headers, Served *out) {
    (void)headers;
    memset(out, 0, sizeof *out);
    if (!g_view) return 0;
    ResArgs *a = new_obj(sizeof *a, &v_res_args, &k_res_args);
    a->request = new_obj(sizeof *a->request, &v_request, &k_request);
    a->request->uri = sf_wcsdup(uri);
    a->request->method = sf_wcsdup(method ? method : L"GET");
    a->context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    raise(&g_view->resource_requested, g_view, a);
    int answered = 0;
    Response *r = a->response;
    if (r) {
        answered = 1;
        out->status = r->status;
        out->reason = sf_wcsdup(r->reason);
        out->headers = sf_wcsdup(r->headers);
        if (r->content) {
            STATSTG st;
            LARGE_INTEGER zero = {0};
            if (SUCCEEDED(IStream_Stat(r->content, &st, STATFLAG_NONAME)) &&
                SUCCEEDED(IStream_Seek(r->content, zero, STREAM_SEEK_SET, NULL))) {
                out->body_size = (size_t)st.cbSize.QuadPart;
                out->body = malloc(out->body_size + 1);
                ULONG got = 0;
                if (!out->body || FAILED(IStream_Read(r->content, out->body, (ULONG)out->body_size, &got)) ||
                    got != out->body_size)
                    sf_fault("the response's body for %ls cannot be read", uri);
            }
        }
        a->response = NULL;
        drop(r);
    }
    drop(a->request);
    drop(a);
    return answered;
}

static void forward_answer(void *ctx, core_response_fn done, const Served *s, int answered) {
    if (answered)
        done(ctx, s->status, s->reason, s->headers, s->body, s->body_size);
    else
        done(ctx, 0, NULL, NULL, NULL, 0);
}

void core_resource_request(const wchar_t *uri, const wchar_t *method, const wchar_t *headers, core_response_fn done,
                           void *ctx) {
    Served s;
    int answered = sf_filter_covers(uri) && sf_raise_resource_request(uri, method, headers, &s);
    forward_answer(ctx, done, &s, answered);
    if (answered) sf_served_free(&s);
}

/* ---- the web view ------------------------------------------------------------------- */

static HRESULT STDMETHODCALLTYPE view_get_Settings(ICoreWebView2 *This, ICoreWebView2Settings **v) {
    ENTER(This, "get_Settings");
    OUT_PTR(v);
    Settings *s = ((View *)This)->settings;
    if (s->a.o.dead) {
        /* The launcher let its settings go; the runtime hands out the same object. */
        s->a.o.dead = 0;
    }
    s->a.o.refs++;
    *v = (ICoreWebView2Settings *)s;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE view_get_Source(ICoreWebView2 *This, LPWSTR *v) {
    ENTER(This, "get_Source");
    OUT_PTR(v);
    *v = co_dup(sf_view.source ? sf_view.source : L"about:blank");
    return S_OK;
}

/* A navigation, later on the window thread: NavigationStarting, and unless cancelled the
   new document (ContentLoading), its document request and NavigationCompleted. */
typedef struct Navigation {
    wchar_t *uri;
    BOOL user;
} Navigation;

static void navigate_later(void *p) {
    Navigation *n = p;
    if (sf_view.closed || !g_view) goto out;
    if (sf_raise_navigation_starting(n->uri, n->user)) {
        sf_raise_navigation_completed(FALSE);
        goto out;
    }
    free(sf_view.source);
    sf_view.source = sf_wcsdup(n->uri);
    sf_view.document++;
    sf_raise_content_loading();
    if (!script_enabled()) {
        Served s;
        if (sf_filter_covers(n->uri) && sf_raise_resource_request(n->uri, L"GET", L"", &s)) sf_served_free(&s);
    }
    sf_raise_navigation_completed(TRUE);
    if (script_enabled()) script_on_document(sf_view.document);
out:
    free(n->uri);
    free(n);
}

void sf_start_navigation(const wchar_t *uri, BOOL user) {
    Navigation *n = malloc(sizeof *n);
    if (!n) abort();
    n->uri = sf_wcsdup(uri);
    n->user = user;
    sf_post(navigate_later, n);
}

static HRESULT STDMETHODCALLTYPE view_Navigate(ICoreWebView2 *This, LPCWSTR uri) {
    ENTER(This, "Navigate");
    if (!uri) return E_INVALIDARG;
    if (sf_view.closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    sf_view.navigations++;
    if (sf_view.scripts_completed < sf_view.scripts_added)
        sf_fault("Navigate was called before AddScriptToExecuteOnDocumentCreated completed: the document may "
                 "start without the page's script");
    if (fwd_enabled()) {
        fwd_navigate(uri);
        return S_OK;
    }
    sf_start_navigation(uri, FALSE);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE view_Reload(ICoreWebView2 *This) {
    ENTER(This, "Reload");
    if (sf_view.closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    sf_view.navigations++;
    if (fwd_enabled()) {
        fwd_navigate(sf_view.source ? sf_view.source : L"about:blank");
        return S_OK;
    }
    sf_start_navigation(sf_view.source ? sf_view.source : L"about:blank", FALSE);
    return S_OK;
}

typedef struct ScriptAdded {
    ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler *handler;
    int serial;
} ScriptAdded;

static void script_added_later(void *p) {
    ScriptAdded *s = p;
    sf_view.scripts_completed++;
    wchar_t id[32];
    swprintf(id, 32, L"script-%d", s->serial);
    AnyCompletion *h = (AnyCompletion *)s->handler;
    h->lpVtbl->Invoke(h, S_OK, (void *)id);
    h->lpVtbl->Release(h);
    free(s);
}

static void script_added_quietly(void *p) {
    (void)p;
    sf_view.scripts_completed++;
}

static HRESULT STDMETHODCALLTYPE view_AddScriptToExecuteOnDocumentCreated(
    ICoreWebView2 *This, LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler *handler) {
    ENTER(This, "AddScriptToExecuteOnDocumentCreated");
    if (!script) return E_INVALIDARG;
    sf_view.scripts_added++;
    if (fwd_enabled()) fwd_add_script(script);
    if (!handler) {
        /* Nobody learns when it is in place: it is, some time later. */
        sf_post(script_added_quietly, NULL);
        return S_OK;
    }
    ((AnyCompletion *)handler)->lpVtbl->AddRef(handler);
    ScriptAdded *s = malloc(sizeof *s);
    if (!s) abort();
    s->handler = handler;
    s->serial = sf_view.scripts_added;
    sf_post(script_added_later, s);
    return S_OK;
}

static void page_message_later(void *p) {
    if (!sf_view.closed && script_enabled()) script_on_page_message(p);
    free(p);
}

static HRESULT STDMETHODCALLTYPE view_PostWebMessageAsString(ICoreWebView2 *This, LPCWSTR text) {
    ENTER(This, "PostWebMessageAsString");
    if (!text) return E_INVALIDARG;
    if (sf_view.closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (fwd_enabled()) {
        fwd_post_message(text);
        return S_OK;
    }
    /* The page receives it later, whichever document is current then. */
    sf_post(page_message_later, sf_wcsdup(text));
    return S_OK;
}

#define EVENT(Name, list, Handler)                                                                       \
    static HRESULT STDMETHODCALLTYPE view_add_##Name(ICoreWebView2 *This, Handler *h,                  \
                                                     EventRegistrationToken *token) {                   \
        ENTER(This, "add_" #Name);                                                                      \
        return add_handler(&((View *)This)->list, h, token);                                            \
    }                                                                                                   \
    static HRESULT STDMETHODCALLTYPE view_remove_##Name(ICoreWebView2 *This, EventRegistrationToken t) { \
        ENTER(This, "remove_" #Name);                                                                   \
        return remove_handler(&((View *)This)->list, t);                                                \
    }
EVENT(NavigationStarting, navigation_starting, ICoreWebView2NavigationStartingEventHandler)
EVENT(ContentLoading, content_loading, ICoreWebView2ContentLoadingEventHandler)
EVENT(NavigationCompleted, navigation_completed, ICoreWebView2NavigationCompletedEventHandler)
EVENT(ProcessFailed, process_failed, ICoreWebView2ProcessFailedEventHandler)
EVENT(WebMessageReceived, web_message, ICoreWebView2WebMessageReceivedEventHandler)
EVENT(NewWindowRequested, new_window, ICoreWebView2NewWindowRequestedEventHandler)
EVENT(WebResourceRequested, resource_requested, ICoreWebView2WebResourceRequestedEventHandler)

static HRESULT STDMETHODCALLTYPE view_AddWebResourceRequestedFilter(ICoreWebView2 *This, LPCWSTR uri,
                                                                    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    ENTER(This, "AddWebResourceRequestedFilter");
    (void)context;
    if (!uri) return E_INVALIDARG;
    if (sf_view.n_filters == (int)(sizeof sf_view.filters / sizeof *sf_view.filters)) return E_OUTOFMEMORY;
    sf_view.filters[sf_view.n_filters++] = sf_wcsdup(uri);
    return S_OK;
}

/* ---- the controller ----------------------------------------------------------------- */

static HRESULT STDMETHODCALLTYPE ctl_get_IsVisible(ICoreWebView2Controller2 *This, BOOL *v) {
    ENTER(This, "get_IsVisible");
    OUT_PTR(v);
    *v = sf_view.visible;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_put_IsVisible(ICoreWebView2Controller2 *This, BOOL v) {
    ENTER(This, "put_IsVisible");
    sf_view.visible = v;
    if (fwd_enabled()) fwd_set_visible(v);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_get_Bounds(ICoreWebView2Controller2 *This, RECT *v) {
    ENTER(This, "get_Bounds");
    OUT_PTR(v);
    *v = sf_view.bounds;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_put_Bounds(ICoreWebView2Controller2 *This, RECT v) {
    ENTER(This, "put_Bounds");
    sf_view.bounds = v;
    if (fwd_enabled()) fwd_set_bounds(v);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_MoveFocus(ICoreWebView2Controller2 *This, COREWEBVIEW2_MOVE_FOCUS_REASON r) {
    ENTER(This, "MoveFocus");
    (void)r;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_get_ParentWindow(ICoreWebView2Controller2 *This, HWND *v) {
    ENTER(This, "get_ParentWindow");
    OUT_PTR(v);
    *v = sf_view.parent;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_NotifyParentWindowPositionChanged(ICoreWebView2Controller2 *This) {
    ENTER(This, "NotifyParentWindowPositionChanged");
    sf_view.position_notices++;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_Close(ICoreWebView2Controller2 *This) {
    ENTER(This, "Close");
    if (sf_view.closed) return S_OK;
    sf_view.closed = 1;
    sf_view.visible = FALSE;
    View *v = ((Controller *)This)->view;
    /* The runtime lets go of every handler when the web view closes. */
    clear_handlers(&v->navigation_starting);
    clear_handlers(&v->content_loading);
    clear_handlers(&v->navigation_completed);
    clear_handlers(&v->process_failed);
    clear_handlers(&v->web_message);
    clear_handlers(&v->new_window);
    clear_handlers(&v->resource_requested);
    if (fwd_enabled()) fwd_stop();
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_get_CoreWebView2(ICoreWebView2Controller2 *This, ICoreWebView2 **v) {
    ENTER(This, "get_CoreWebView2");
    OUT_PTR(v);
    View *view = ((Controller *)This)->view;
    if (view->a.o.dead) {
        sf_fault("the web view was asked for again after the launcher let its last reference go");
        return E_UNEXPECTED;
    }
    view->a.o.refs++;
    *v = (ICoreWebView2 *)view;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_get_DefaultBackgroundColor(ICoreWebView2Controller2 *This,
                                                                COREWEBVIEW2_COLOR *v) {
    ENTER(This, "get_DefaultBackgroundColor");
    OUT_PTR(v);
    *v = ((Controller *)This)->background;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_put_DefaultBackgroundColor(ICoreWebView2Controller2 *This,
                                                                COREWEBVIEW2_COLOR v) {
    ENTER(This, "put_DefaultBackgroundColor");
    ((Controller *)This)->background = v;
    return S_OK;
}

/* ---- the environment ---------------------------------------------------------------- */

/* A controller creation not completed yet, and the launcher's main window's own
   procedure, which the stand-in wraps to see the window go (as the runtime does). */
static ICoreWebView2CreateCoreWebView2ControllerCompletedHandler *g_pending_controller;
static WNDPROC g_parent_proc;

static void complete_controller(HRESULT hr) {
    AnyCompletion *h = (AnyCompletion *)g_pending_controller;
    g_pending_controller = NULL;
    if (!h) return;
    Controller *c = NULL;
    if (SUCCEEDED(hr)) {
        c = new_obj(sizeof *c, &v_controller, &k_controller);
        c->view = new_obj(sizeof *c->view, &v_view, &k_view);
        c->view->settings = new_obj(sizeof *c->view->settings, &v_settings, &k_settings);
        c->view->settings->script = c->view->settings->messages = TRUE;
        c->view->settings->zoom = c->view->settings->devtools = TRUE;
        /* The stand-in keeps the web view and its settings; the launcher gets them through
           get_CoreWebView2 and get_Settings, each with a reference of its own. */
        c->view->a.o.refs = 0;
        c->view->settings->a.o.refs = 0;
        g_controller = c;
        g_view = c->view;
        sf_view.visible = TRUE;
    }
    h->lpVtbl->Invoke(h, hr, c);
    h->lpVtbl->Release(h);
    if (c) drop(c); /* the launcher holds its own by now, or lets it go */
}

int sf_abort_pending_controller(HRESULT hr) {
    if (!g_pending_controller) return 0;
    complete_controller(hr);
    return 1;
}

static LRESULT CALLBACK parent_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY) {
        /* The runtime's controller goes with its parent window: a creation still under
           way ends with E_ABORT, told to the launcher as the window goes. */
        if (g_pending_controller) {
            complete_controller(E_ABORT);
            if (GetWindow(hwnd, GW_CHILD))
                sf_fault("a child window was added to the launcher's window while it was being destroyed");
        }
        script_on_parent_destroyed();
    }
    return CallWindowProcW(g_parent_proc, hwnd, msg, wp, lp);
}

static void controller_later(void *p) {
    (void)p;
    complete_controller(S_OK);
}

static HRESULT STDMETHODCALLTYPE env_CreateCoreWebView2Controller(
    ICoreWebView2Environment *This, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler *handler) {
    ENTER(This, "CreateCoreWebView2Controller");
    if (!handler) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    if (g_pending_controller || g_controller) {
        sf_fault("a second web view was asked for");
        return E_UNEXPECTED;
    }
    sf_view.parent = parent;
    if (!g_parent_proc) g_parent_proc = (WNDPROC)SetWindowLongPtrW(parent, GWLP_WNDPROC, (LONG_PTR)parent_proc);
    ((AnyCompletion *)handler)->lpVtbl->AddRef(handler);
    g_pending_controller = handler;
    if (fwd_enabled() && !fwd_start()) sf_fault("the forwarding host cannot be reached");
    if (script_enabled())
        script_on_controller(parent); /* the script decides when (and whether) it completes */
    else
        sf_post(controller_later, NULL);
    return S_OK;
}

void sf_complete_controller_later(void) { sf_post(controller_later, NULL); }

static HRESULT STDMETHODCALLTYPE env_CreateWebResourceResponse(ICoreWebView2Environment *This, IStream *content,
                                                               int status, LPCWSTR reason, LPCWSTR headers,
                                                               ICoreWebView2WebResourceResponse **out) {
    ENTER(This, "CreateWebResourceResponse");
    OUT_PTR(out);
    Response *r = new_obj(sizeof *r, &v_response, &k_response);
    r->status = status;
    r->reason = sf_wcsdup(reason ? reason : L"");
    r->headers = sf_wcsdup(headers ? headers : L"");
    r->content = content;
    if (content) IStream_AddRef(content);
    *out = (ICoreWebView2WebResourceResponse *)r;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE env_get_BrowserVersionString(ICoreWebView2Environment *This, LPWSTR *v) {
    ENTER(This, "get_BrowserVersionString");
    OUT_PTR(v);
    *v = co_dup(L"0.0.0.0 stand-in");
    return S_OK;
}

/* ---- set-up and the loader's functions ---------------------------------------------- */

static void init_vtables(void) {
    init_vtbl(&v_env, sizeof v_env);
    v_env.CreateCoreWebView2Controller = env_CreateCoreWebView2Controller;
    v_env.CreateWebResourceResponse = env_CreateWebResourceResponse;
    v_env.get_BrowserVersionString = env_get_BrowserVersionString;

    init_vtbl(&v_controller, sizeof v_controller);
    v_controller.get_IsVisible = ctl_get_IsVisible;
    v_controller.put_IsVisible = ctl_put_IsVisible;
    v_controller.get_Bounds = ctl_get_Bounds;
    v_controller.put_Bounds = ctl_put_Bounds;
    v_controller.MoveFocus = ctl_MoveFocus;
    v_controller.get_ParentWindow = ctl_get_ParentWindow;
    v_controller.NotifyParentWindowPositionChanged = ctl_NotifyParentWindowPositionChanged;
    v_controller.Close = ctl_Close;
    v_controller.get_CoreWebView2 = ctl_get_CoreWebView2;
    v_controller.get_DefaultBackgroundColor = ctl_get_DefaultBackgroundColor;
    v_controller.put_DefaultBackgroundColor = ctl_put_DefaultBackgroundColor;

    init_vtbl(&v_view, sizeof v_view);
    v_view.get_Settings = view_get_Settings;
    v_view.get_Source = view_get_Source;
    v_view.Navigate = view_Navigate;
    v_view.Reload = view_Reload;
    v_view.AddScriptToExecuteOnDocumentCreated = view_AddScriptToExecuteOnDocumentCreated;
    v_view.PostWebMessageAsString = view_PostWebMessageAsString;
    v_view.AddWebResourceRequestedFilter = view_AddWebResourceRequestedFilter;
#define HOOK(Name)                           \
    v_view.add_##Name = view_add_##Name; \
    v_view.remove_##Name = view_remove_##Name
    HOOK(NavigationStarting);
    HOOK(ContentLoading);
    HOOK(NavigationCompleted);
    HOOK(ProcessFailed);
    HOOK(WebMessageReceived);
    HOOK(NewWindowRequested);
    HOOK(WebResourceRequested);
#undef HOOK

    init_vtbl(&v_settings, sizeof v_settings);
    v_settings.get_IsScriptEnabled = set_get_IsScriptEnabled;
    v_settings.put_IsScriptEnabled = set_put_IsScriptEnabled;
    v_settings.get_IsWebMessageEnabled = set_get_IsWebMessageEnabled;
    v_settings.put_IsWebMessageEnabled = set_put_IsWebMessageEnabled;
    v_settings.get_IsZoomControlEnabled = set_get_IsZoomControlEnabled;
    v_settings.put_IsZoomControlEnabled = set_put_IsZoomControlEnabled;
    v_settings.get_AreDevToolsEnabled = set_get_AreDevToolsEnabled;
    v_settings.put_AreDevToolsEnabled = set_put_AreDevToolsEnabled;

    init_vtbl(&v_nav_args, sizeof v_nav_args);
    v_nav_args.get_Uri = nav_get_Uri;
    v_nav_args.get_IsUserInitiated = nav_get_IsUserInitiated;
    v_nav_args.get_IsRedirected = nav_get_IsRedirected;
    v_nav_args.get_Cancel = nav_get_Cancel;
    v_nav_args.put_Cancel = nav_put_Cancel;
    v_nav_args.get_NavigationId = nav_get_NavigationId;

    init_vtbl(&v_newwin_args, sizeof v_newwin_args);
    v_newwin_args.get_Uri = nw_get_Uri;
    v_newwin_args.put_Handled = nw_put_Handled;
    v_newwin_args.get_Handled = nw_get_Handled;
    v_newwin_args.get_IsUserInitiated = nw_get_IsUserInitiated;

    init_vtbl(&v_msg_args, sizeof v_msg_args);
    v_msg_args.get_Source = msg_get_Source;
    v_msg_args.get_WebMessageAsJson = msg_get_WebMessageAsJson;
    v_msg_args.TryGetWebMessageAsString = msg_TryGetWebMessageAsString;

    init_vtbl(&v_res_args, sizeof v_res_args);
    v_res_args.get_Request = res_get_Request;
    v_res_args.get_Response = res_get_Response;
    v_res_args.put_Response = res_put_Response;
    v_res_args.get_ResourceContext = res_get_ResourceContext;

    init_vtbl(&v_request, sizeof v_request);
    v_request.get_Uri = req_get_Uri;
    v_request.get_Method = req_get_Method;

    init_vtbl(&v_response, sizeof v_response);
    v_response.get_StatusCode = resp_get_StatusCode;
    v_response.put_StatusCode = resp_put_StatusCode;
    v_response.get_ReasonPhrase = resp_get_ReasonPhrase;

    init_vtbl(&v_failed_args, sizeof v_failed_args);
    v_failed_args.get_ProcessFailedKind = failed_get_ProcessFailedKind;

    init_vtbl(&v_done_args, sizeof v_done_args);
    v_done_args.get_IsSuccess = done_get_IsSuccess;
    v_done_args.get_WebErrorStatus = done_get_WebErrorStatus;
    v_done_args.get_NavigationId = done_get_NavigationId;

    init_vtbl(&v_loading_args, sizeof v_loading_args);
    v_loading_args.get_IsErrorPage = loading_get_IsErrorPage;
    v_loading_args.get_NavigationId = loading_get_NavigationId;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_lock);
        init_vtables();
        atexit(write_report);
    }
    return TRUE;
}

typedef struct EnvCreated {
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *handler;
} EnvCreated;

static void environment_later(void *p) {
    EnvCreated *e = p;
    AnyCompletion *h = (AnyCompletion *)e->handler;
    free(e);
    g_env = new_obj(sizeof *g_env, &v_env, &k_env);
    h->lpVtbl->Invoke(h, S_OK, g_env);
    h->lpVtbl->Release(h);
    drop(g_env);
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions *environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *handler) {
    (void)browserExecutableFolder;
    (void)userDataFolder;
    (void)environmentOptions;
    if (!handler) return E_POINTER;
    if (g_thread) {
        sf_fault("a second environment was asked for");
        return E_UNEXPECTED;
    }
    g_thread = GetCurrentThreadId();
    if (!on_window_thread("CreateCoreWebView2EnvironmentWithOptions")) return RPC_E_CHANGED_MODE;
    WNDCLASSEXW wc;
    memset(&wc, 0, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = queue_proc;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.lpszClassName = L"CvhWebViewStandInQueue";
    RegisterClassExW(&wc);
    g_queue = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
    if (!g_queue) return E_FAIL;
    ((AnyCompletion *)handler)->lpVtbl->AddRef(handler);
    EnvCreated *e = malloc(sizeof *e);
    if (!e) abort();
    e->handler = handler;
    if (script_enabled()) script_on_environment();
    sf_post(environment_later, e);
    return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder,
                                                                                          LPWSTR *version) {
    (void)folder;
    if (!version) return E_POINTER;
    *version = co_dup(L"0.0.0.0 stand-in");
    return S_OK;
}
