/* The stand-in web-view runtime's objects, shared by its parts (objects.c, script.c). */
#pragma once
#define CINTERFACE
#define COBJMACROS
#include <windows.h>
#include <objbase.h>
#include <WebView2.h>

#include <stddef.h>

/* Every object the stand-in hands out. The interface pointer is the object's address: the
   vtable pointer comes first. Objects are never freed: the last Release marks them dead,
   and every later call on one is a fault. Only the references the launcher holds are
   counted; the stand-in keeps its own pointers uncounted. */
typedef struct Obj {
    const void *vtbl;
    const char *iface;
    const char *const *names;
    size_t n_names;
    LONG refs;
    int dead;
    int serial;
    struct Obj *next;
} Obj;

/* A fault of the launcher's use of the runtime: kept for the report at process end and
   written to stderr at once. */
void sf_fault(const char *fmt, ...);
void sf_note(const char *fmt, ...);

/* Checks that a method of `o` is called on the window thread, in a single-threaded
   apartment, on an object still alive. Answers 0 when it is not. */
int sf_enter(Obj *o, const char *method);

/* Run fn(arg) later on the window thread. */
void sf_post(void (*fn)(void *), void *arg);

/* An added event handler of the launcher, held until it is removed or the controller
   closes. */
typedef struct Handler {
    IUnknown *handler; /* any ICoreWebView2...EventHandler: Invoke is the fourth slot */
    INT64 token;
} Handler;
#define SF_MAX_HANDLERS 8
typedef struct HandlerList {
    Handler items[SF_MAX_HANDLERS];
    int n;
} HandlerList;

/* What the scripted mode and the forwarding mode see of the web view. */
typedef struct ViewState {
    HWND parent;
    RECT bounds;
    BOOL visible;
    int closed;
    int position_notices;      /* NotifyParentWindowPositionChanged calls */
    int scripts_added, scripts_completed;
    int navigations;           /* Navigate and Reload calls */
    wchar_t *source;           /* the current document's address */
    wchar_t *filters[8];
    int n_filters;
    int document;              /* 0 until the first document; +1 per committed document */
} ViewState;
extern ViewState sf_view;

/* Raise the launcher's events (window thread). Each answers what the launcher set. */
int sf_raise_navigation_starting(const wchar_t *uri, BOOL user_initiated);
int sf_raise_new_window(const wchar_t *uri);
void sf_raise_content_loading(void);
void sf_raise_navigation_completed(BOOL success);
void sf_raise_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
/* `text` NULL: a message that is no string (TryGetWebMessageAsString fails). */
void sf_raise_web_message(const wchar_t *source, const wchar_t *text);
/* WebResourceRequested for `uri`; `raise_unfiltered` raises it even when no filter of the
   launcher covers the address. Answers 1 when the launcher set a response, whose parts
   are then filled in (body malloc'd, headers CoTaskMem'd). */
typedef struct Served {
    int status;
    wchar_t *reason, *headers;
    unsigned char *body;
    size_t body_size;
} Served;
int sf_filter_covers(const wchar_t *uri);
int sf_raise_resource_request(const wchar_t *uri, const wchar_t *method, const wchar_t *headers, Served *out);
void sf_served_free(Served *s);

/* The scripted mode (script.c): started once the launcher's first Navigate has committed;
   told of every message the launcher posts to the page. */
int script_enabled(void);
void script_on_environment(void);
void script_on_controller(HWND parent);
void script_on_document(int document);
void script_on_page_message(const wchar_t *text);
/* The launcher's main window destroyed; answers 1 when the script aborts a pending
   creation then (and has done so). */
void script_on_parent_destroyed(void);
void script_finish_report(void);

/* Starts a navigation of the web view, as the runtime does for Navigate and Reload. */
void sf_start_navigation(const wchar_t *uri, BOOL user_initiated);
/* Completes the pending controller creation later, successfully. */
void sf_complete_controller_later(void);
/* Completes a pending controller creation with `hr` (the close-during-creation case). */
int sf_abort_pending_controller(HRESULT hr);

wchar_t *sf_wcsdup(const wchar_t *s);
char *sf_utf8(const wchar_t *s);
