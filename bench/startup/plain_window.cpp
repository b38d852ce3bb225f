// The reference for the start-up benchmark: the smallest WebKitGTK window that shows the
// page from its folder, with stand-ins for the page's two functions. Prints
// "FIRST_INVOKE <ns>" (realtime clock) on the page's first call, closes --hold-ms after
// it. The session benchmark uses it as its reference too.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int g_hold_ms = 3000;
bool g_seen = false;

long long realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

const char* kStandIns = R"JS(
window.invoke = (cmd) => {
  window.webkit.messageHandlers.bench.postMessage(String(cmd));
  return Promise.reject("Not available in the benchmark.");
};
window.listen = () => Promise.resolve(() => {});
)JS";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (g_seen) return;
    g_seen = true;
    gchar* cmd = jsc_value_to_string(message);
    std::printf("FIRST_INVOKE %lld %s\n", realtime_ns(), cmd);
    std::fflush(stdout);
    g_free(cmd);
    g_timeout_add(static_cast<guint>(g_hold_ms), +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::string page_dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--page")) page_dir = argv[i + 1];
        else if (!std::strcmp(argv[i], "--hold-ms")) g_hold_ms = std::atoi(argv[i + 1]);
    }
    if (page_dir.empty()) {
        std::fprintf(stderr, "usage: startup_plain --page DIR [--hold-ms N]\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
    WebKitUserScript* script = webkit_user_script_new(
        kStandIns, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 900);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    gchar* uri = g_filename_to_uri((page_dir + "/index.html").c_str(), nullptr, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    // A page that never calls ends the window after the hold and half a minute more.
    g_timeout_add(static_cast<guint>(g_hold_ms) + 30000u, +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_main();
    return 0;
}
