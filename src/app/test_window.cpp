// cvh-test-window: the launcher's real window, shell and dispatcher, pointed at loopback
// servers, keys and CA a test made, with short waits. For watching a whole session by hand
// (scripts/demo) and for the tests that drive the real window. Built in the build tree
// with the tests, never installed.
//
//   cvh-test-window [--update-server URL] [--manifest-key HEX] [--updater-key BASE64]
//                   [--ca PEM-FILE] [--relay URL] [--steam-api URL] [--press-key HEX]
//                   [--films-prefix TEXT] [--timing NAME=MS]... [--page-script FILE]
//
// --page-script runs the file's script in the page each time the page has loaded, as a
// test's stand-in for a player's clicks (Linux only: on Windows the tests drive the page
// from the far end of the stand-in web view runtime instead). Besides the launcher's commands the page then has
// `test_report`, whose argument is written to stdout as one line "test_report JSON".
// Every answered command is written to stdout as one line "answer NAME ok|error", and
// for `play` "answer play ok|error JSON", so a test sees the session end.

#ifndef _WIN32
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/args.hpp"
#include "app/config.hpp"
#include "app/run.hpp"
#include "app/test_flags.hpp"

namespace {

using cvh::app::Json;

[[noreturn]] void usage(std::string_view why) {
    fmt::print(stderr, "cvh-test-window: {}\nusage: cvh-test-window {} [--page-script FILE]\n", why,
               cvh::app::kTestFlagsUsage);
    std::exit(2);
}

// One line on stdout per call, whichever thread answers.
void print_line(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reports each answer; answers `test_report` itself.
cvh::shell::InvokeHandler reporting(cvh::shell::InvokeHandler launcher) {
    return [launcher = std::move(launcher)](cvh::shell::InvokeCall& call) {
        if (call.cmd == "test_report") {
            print_line("test_report " + dump(call.args));
            call.reply(true, nullptr);
            return true;
        }
        call.reply = [name = call.cmd, reply = std::move(call.reply)](bool ok, Json value) {
            print_line(fmt::format("answer {} {}{}", name, ok ? "ok" : "error",
                                   name == "play" ? " " + dump(value) : std::string()));
            reply(ok, std::move(value));
        };
        return launcher(call);
    };
}

#ifndef _WIN32
// Runs `script` in the main window's page after each load.
void run_after_each_load(std::shared_ptr<const std::string> script) {
    GList* tops = gtk_window_list_toplevels();
    WebKitWebView* view = nullptr;
    for (GList* l = tops; l && !view; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(tops);
    if (!view) {
        fmt::print(stderr, "cvh-test-window: no web view to run the page script in\n");
        std::exit(1);
    }
    auto* held = new std::shared_ptr<const std::string>(std::move(script));
    g_signal_connect_data(
        view, "load-changed",
        G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
            if (event != WEBKIT_LOAD_FINISHED) return;
            const auto& text = **static_cast<std::shared_ptr<const std::string>*>(data);
            webkit_web_view_evaluate_javascript(v, text.c_str(), static_cast<gssize>(text.size()), nullptr,
                                                "cvh-test-page-script", nullptr, nullptr, nullptr);
        }),
        held, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<const std::string>*>(data); },
        GConnectFlags(0));
}
#endif

}  // namespace

int main(int argc, char** argv) {
    cvh::app::RunOptions options{.base = cvh::app::production_context(), .deployment = {}, .wrap_handler = {}, .setup = {}};
    std::shared_ptr<const std::string> page_script;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) usage(fmt::format("{} needs a value", flag));
        const std::string value = argv[++i];
        if (flag == "--page-script") {
#ifdef _WIN32
            usage("--page-script is not available on this system");
#endif
            std::ifstream in(value, std::ios::binary);
            if (!in) usage(fmt::format("--page-script {}: cannot read it", value));
            page_script = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                                              std::istreambuf_iterator<char>());
        } else if (auto applied = cvh::app::apply_test_flag(options.base.deployment, options.base.timings, flag, value);
                   !applied) {
            usage(applied.error());
        } else if (!*applied) {
            usage(fmt::format("unknown option {}", flag));
        }
    }
    options.deployment = options.base.deployment;
    options.wrap_handler = reporting;
#ifndef _WIN32
    if (page_script) options.setup = [page_script](cvh::WindowOps&) { run_after_each_load(page_script); };
#endif
    const int code = cvh::app::run(std::move(options));
    std::fflush(nullptr);
    // As the launcher: tasks that outlasted the shutdown grace may still be running.
#ifdef _WIN32
    std::_Exit(code);  // mingw has no quick_exit; nothing registers at_quick_exit handlers here
#else
    std::quick_exit(code);
#endif
}
