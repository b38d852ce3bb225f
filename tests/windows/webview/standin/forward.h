/* The stand-in runtime's two halves: the core owns every COM object and the window
   thread's queue; the forwarding part (forward.c) owns the link to the host, its reader
   thread and the wire format. Everything the forwarding part calls back runs on the window
   thread: it hands work there with core_post(). The launcher binds every answer and event
   to the document that asked, counting documents from ContentLoading, so the forwarding
   part raises it (core_content_loading) for each document the host says has begun, before
   any message of that document. */
#pragma once
#include <windows.h>

/* core -> forwarding (called on the window thread) */
int  fwd_enabled(void);                       /* CVH_WEBVIEW_FORWARD=127.0.0.1:PORT is set */
int  fwd_start(void);                         /* connect; 0 on failure (the core reports it) */
void fwd_add_script(const wchar_t *script);   /* AddScriptToExecuteOnDocumentCreated */
void fwd_navigate(const wchar_t *uri);        /* Navigate / Reload */
void fwd_post_message(const wchar_t *text);   /* PostWebMessageAsString */
void fwd_set_bounds(RECT bounds);             /* controller put_Bounds */
void fwd_set_visible(BOOL visible);           /* controller put_IsVisible */
void fwd_stop(void);                          /* controller Close */

/* forwarding -> core (always on the window thread) */
void core_post(void (*fn)(void *), void *arg); /* run fn(arg) later on the window thread */
/* Raises NavigationStarting; returns nonzero when the launcher cancelled it. */
int  core_navigation_starting(const wchar_t *uri, BOOL user_initiated);
/* Raises NewWindowRequested; returns nonzero when the launcher marked it handled. */
int  core_new_window_requested(const wchar_t *uri);
/* Raises WebResourceRequested for one request of the page; the answer (or "left
   unanswered", status 0) comes back through done(), possibly after a deferral. */
typedef void (*core_response_fn)(void *ctx, int status, const wchar_t *reason,
                                 const wchar_t *headers /* "Name: value\r\n"... */,
                                 const unsigned char *body, size_t body_size);
void core_resource_request(const wchar_t *uri, const wchar_t *method,
                           const wchar_t *headers, core_response_fn done, void *ctx);
/* Raises WebMessageReceived; text is NULL for a non-string message. */
void core_web_message(const wchar_t *source, const wchar_t *text);
/* Raises ContentLoading: the navigation last let through by core_navigation_starting has
   committed its document, whose scripts have not run yet. */
void core_content_loading(void);
/* Raises NavigationCompleted / ProcessFailed. */
void core_navigation_completed(BOOL success);
void core_process_failed(void);
