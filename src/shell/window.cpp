// The window "main": a GTK window holding a WebKitGTK web view that shows the embedded
// page from the private scheme "cvh", carries the page's commands to the launcher and
// its events back to the page.
//
// Every GTK and WebKit call happens on the main thread. Answers and events may come
// from any thread; they are turned into data (JSON text) where they arise and handed
// to the main loop, which passes them to the page as values, never as script source.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/system.hpp"
#include "shell/folder_answer.hpp"
#include "shell/gtk_window_ops.hpp"
#include "shell/page_call.hpp"
#include "shell/shell.hpp"
#include "shell/uri_rules.hpp"
#include "window_icon.hpp"

namespace cvh::shell {
namespace {

constexpr const char* kScheme = "cvh";
constexpr const char* kOrigin = "cvh://app";
constexpr const char* kBridgeScript =
#include "bridge.js.inc"
    ;

// The window's 32 x 32 icon, decoded from the PNG built into the program.
void set_window_icon(GtkWindow* window) {
    const auto png = window_icon_png();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

// GLib hands the closure over under its own locks, which ThreadSanitizer cannot see (GLib
// is not built with it): the hand-over is told to it here, or every closure's captures
// would read as a race between the thread that made them and the main loop.
#if defined(__SANITIZE_THREAD__)
void handed_over(void* p) { __tsan_release(p); }
void taken_over(void* p) { __tsan_acquire(p); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

// Runs `fn` on the main loop, later, whichever thread asks. A closure whose source is
// dropped unrun is simply destroyed.
void post_to_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    handed_over(boxed);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            taken_over(p);
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) {
            taken_over(p);
            delete static_cast<std::function<void()>*>(p);
        });
}

// Paints the window and the web view in `css_colour` until the page paints itself. A
// colour GDK cannot read leaves the toolkit's own.
void set_start_background(GtkWindow* window, WebKitWebView* view, const std::string& css_colour) {
    GdkRGBA rgba;
    if (css_colour.empty() || !gdk_rgba_parse(&rgba, css_colour.c_str())) return;
    rgba.alpha = 1.0;  // a see-through window would show the desktop instead
    webkit_web_view_set_background_color(view, &rgba);
    gchar* colour = gdk_rgba_to_string(&rgba);
    const std::string css = fmt::format("window {{ background-color: {}; }}", colour);
    g_free(colour);
    GtkCssProvider* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                       GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

class Shell;

// Answers travel to the page as the reply's message text, never as a script value. A
// value has to be made in a script engine of this process, and WebKit carries it by
// copying it into the engine it made the page's message in: a process-wide one it lets
// go of after a few seconds without messages and makes anew on the next. Holding that
// engine for a call's whole length (a Play lasts minutes) kept one WebKit had given up
// alive until the answer, and ending it then brought the window down; an engine of the
// shell's own had WebKit move the answer's strings between the two engines, and an
// answer's text was freed twice a minute or so later. Text alone makes no engine work at
// all: the bridge reads the envelope from the message the page's promise is rejected
// with.
bool g_window_running = false;  // main thread only: between the start and end of run()

// The one-shot answer of one page call. The WebKit reply object belongs to the main
// thread, so it is used and released there only.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    std::atomic<bool> answered{false};

    explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    ~PendingReply() {
        WebKitScriptMessageReply* r = reply;
        post_to_main([r] { webkit_script_message_reply_unref(r); });
    }

    static void answer(const std::shared_ptr<PendingReply>& self, bool ok,
                       const nlohmann::ordered_json& value) {
        if (self->answered.exchange(true)) return;
        std::string text = to_json_text(answer_envelope(ok, value));
        post_to_main([self, text = std::move(text)] {
            if (!g_window_running) return;  // the window is gone; the reply goes unanswered
            // As JSON text: a structured value loses its key order on the way to the page.
            webkit_script_message_reply_return_error_message(self->reply, text.c_str());
        });
    }
};

class Shell final : public AppHandle, public std::enable_shared_from_this<Shell> {
public:
    Shell(AppConfig config, InvokeHandler handler)
        : config_(std::move(config)), handler_(std::move(handler)) {}

    // ---- AppHandle, from any thread ----

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        if (closed_) return;
        std::string text = to_json_text(payload);
        post_to_main([self = shared_from_this(), event, text = std::move(text)] {
            if (!self->view_) return;
            GVariantDict args;
            g_variant_dict_init(&args, nullptr);
            g_variant_dict_insert_value(&args, "event", g_variant_new_string(event.c_str()));
            g_variant_dict_insert_value(&args, "payload", g_variant_new_string(text.c_str()));
            webkit_web_view_call_async_javascript_function(
                self->view_,
                "if (window.__cvhDeliverEvent) window.__cvhDeliverEvent(event, payload);", -1,
                g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

    std::optional<std::filesystem::path> pick_folder(
        const std::string& title, const std::optional<std::filesystem::path>& start_in) override {
        if (closed_) return std::nullopt;
        if (std::this_thread::get_id() == main_thread_) return run_folder_dialog(title, start_in);
        return await_folder([&](std::shared_ptr<FolderPromise> promise) {
            post_to_main([self = shared_from_this(), title, start_in, promise = std::move(promise)] {
                self->show_folder_dialog(title, start_in, promise);
            });
            return true;
        });
    }

    // ---- main thread ----

    int run(std::function<void(WindowOps&)> setup);

private:
    GtkFileChooserNative* new_folder_dialog(const std::string& title,
                                            const std::optional<std::filesystem::path>& start_in) {
        GtkFileChooserNative* d = gtk_file_chooser_native_new(
            title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
        if (start_in && !start_in->empty())
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start_in->c_str());
        return d;
    }

    static std::optional<std::filesystem::path> chosen(GtkFileChooserNative* d, gint response) {
        if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
        if (!name) return std::nullopt;
        std::filesystem::path p(name);
        g_free(name);
        return p;
    }

    std::optional<std::filesystem::path> run_folder_dialog(
        const std::string& title, const std::optional<std::filesystem::path>& start_in) {
        GtkFileChooserNative* d = new_folder_dialog(title, start_in);
        gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(d));
        auto result = chosen(d, response);
        g_object_unref(d);
        return result;
    }

    void show_folder_dialog(const std::string& title,
                            const std::optional<std::filesystem::path>& start_in,
                            std::shared_ptr<FolderPromise> promise) {
        if (!view_) {
            promise->set_value(std::nullopt);
            return;
        }
        GtkFileChooserNative* d = new_folder_dialog(title, start_in);
        auto* slot = new std::shared_ptr<FolderPromise>(std::move(promise));
        g_signal_connect_data(
            d, "response",
            G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer data) {
                auto& p = *static_cast<std::shared_ptr<FolderPromise>*>(data);
                if (p) {
                    p->set_value(chosen(GTK_FILE_CHOOSER_NATIVE(dlg), response));
                    p.reset();
                }
                g_object_unref(dlg);
            }),
            slot,
            +[](gpointer data, GClosure*) {
                auto* p = static_cast<std::shared_ptr<FolderPromise>*>(data);
                if (*p) (*p)->set_value(std::nullopt);
                delete p;
            },
            GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Shell*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        AssetResponse r = resolve_asset(self->config_, path ? path : "");
        if (r.content_type.empty()) {
            GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        gsize size = r.body.size();
        GBytes* bytes = g_bytes_new(r.body.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(resp, 200, "OK");
        webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
        // These headers replace every header of the response, Content-Type included.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : r.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean on_invoke(WebKitUserContentManager*, JSCValue* message,
                              WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<Shell*>(data);
        auto pending = std::make_shared<PendingReply>(reply);

        // The page sends its call as JSON text, which keeps the key order of its objects.
        nlohmann::ordered_json msg;
        if (jsc_value_is_string(message)) {
            gchar* text = jsc_value_to_string(message);
            msg = nlohmann::ordered_json::parse(text ? text : "", nullptr, false);
            g_free(text);
        }
        std::optional<InvokeCall> read = read_page_call(msg);
        if (!read) {
            PendingReply::answer(pending, false, "invalid command message");
            return TRUE;
        }

        InvokeCall call = std::move(*read);
        call.window = self->ops_.get();
        call.app = self->shared_from_this();
        call.reply = [pending](bool ok, nlohmann::ordered_json value) {
            PendingReply::answer(pending, ok, value);
        };
        std::string name = call.cmd;
        if (!self->handler_ || !self->handler_(call))
            PendingReply::answer(pending, false, fmt::format("Command {} not found", name));
        return TRUE;
    }

    static void on_open(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        JSCValue* message = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(message)) return;
        gchar* uri = jsc_value_to_string(message);
        std::string u = uri ? uri : "";
        g_free(uri);
        // The page asks; the shell decides. Only web, mail and phone links leave.
        if (!is_external_uri(u)) return;
        if (auto st = platform::system_platform()->open_uri(u); !st)
            std::fprintf(stderr, "could not open a link: %s\n", launch_error_text(st.error()).c_str());
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                if (const char* uri = webkit_uri_request_get_uri(req); uri && is_app_uri(kOrigin, uri))
                    return FALSE;  // default: use
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            default:
                return FALSE;
        }
    }

    // The page's own process ended (a crash, or the system ending it for its memory): the
    // view would stay blank for the rest of the session, beside the game. The page is
    // loaded again and builds itself from the launcher as at start-up; calls of the dead
    // page that are still running answer no one.
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* self = static_cast<Shell*>(data);
        if (self->view_ != view) return;
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                                : "it was ended";
        std::fprintf(stderr, "the page's process ended (%s); loading the page again\n", why);
        std::fflush(stderr);
        self->load_page();
    }

    void load_page() {
        std::string page = config_.window.url;
        while (!page.empty() && page.front() == '/') page.erase(page.begin());
        webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/" + page).c_str());
    }

    AppConfig config_;
    InvokeHandler handler_;
    std::thread::id main_thread_;
    std::atomic<bool> closed_{false};
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;  // main thread only; null once the window is gone
    std::unique_ptr<GtkWindowOps> ops_;
};

int Shell::run(std::function<void(WindowOps&)> setup) {
    main_thread_ = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error while running the launcher: cannot open the display\n");
        return 1;
    }

    g_window_running = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    // The web process sandbox stays off: with it, a D-Bus proxy that cannot start (a stale
    // accessibility bus is enough) aborts the whole launcher, and it adds over a second
    // to every start.
    webkit_web_context_register_uri_scheme(context, kScheme, &Shell::on_scheme_request, this, nullptr);
    // One local page that never navigates away: no page cache and no large memory caches.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "cvhInvoke",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::cvhInvoke",
                     G_CALLBACK(&Shell::on_invoke), this);
    webkit_user_content_manager_register_script_message_handler(content, "cvhOpen");
    g_signal_connect(content, "script-message-received::cvhOpen", G_CALLBACK(&Shell::on_open),
                     this);
    WebKitUserScript* script = webkit_user_script_new(
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    // The window stays open beside the game for hours and the page changes little (the
    // session clock's text, once a second). Composited through GL, every such change
    // re-composited the whole window, and without a GPU driver that is software GL over
    // every core; painted directly, a change repaints only its own few pixels, and the web
    // process needs far less memory.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, "settings", settings,
                                         nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Shell::on_web_process_terminated), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config_.window.title.c_str());
    set_window_icon(window_);
    if (config_.window.width > 0 && config_.window.height > 0)
        gtk_window_set_default_size(window_, config_.window.width, config_.window.height);
    set_start_background(window_, view_, config_.window.background);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<Shell*>(data);
                         self->closed_ = true;
                         self->view_ = nullptr;
                         if (self->ops_) self->ops_->detach();
                         gtk_main_quit();
                     }),
                     this);
    ops_ = std::make_unique<GtkWindowOps>(window_, config_.window.min_width,
                                          config_.window.min_height);

    load_page();

    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    if (setup) setup(*ops_);

    gtk_main();

    closed_ = true;
    if (view_) {  // the loop was left while the window still stands
        GtkWidget* w = GTK_WIDGET(window_);
        view_ = nullptr;
        ops_->detach();
        g_signal_handlers_disconnect_by_data(w, this);
        gtk_widget_destroy(w);
    }
    window_ = nullptr;
    // Answers still queued are dropped with their sources.
    g_window_running = false;
    return 0;
}

}  // namespace

int run_app(AppConfig config, InvokeHandler handler, std::function<void(WindowOps&)> setup) {
    auto shell = std::make_shared<Shell>(std::move(config), std::move(handler));
    return shell->run(std::move(setup));
}

}  // namespace cvh::shell
