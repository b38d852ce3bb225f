// The real window under a virtual display: the test page (embedded like the real one)
// exercises the bridge and reports what it saw through the "report" command.

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"
#include "test_assets.hpp"
#include "window_test_util.hpp"

namespace cvh {
void PrintTo(const PixelSize& s, std::ostream* os) { *os << s.width << "x" << s.height; }
}  // namespace cvh

namespace cvh::shell {
namespace {

using nlohmann::ordered_json;

// The private home that with-display.sh made for this run (WebKit's caches and data, the
// stand-in xdg-open's record of opened links); empty when run without it.
std::filesystem::path private_home() {
    const char* dir = std::getenv("CVH_TEST_HOME");
    return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

// Another origin for the page to try to go to: counts the connections it gets, stops
// with the test.
class CountingServer {
public:
    CountingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    int c = accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        ++connections_;
                        close(c);
                    }
                }
            }
        });
    }
    ~CountingServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/elsewhere"; }
    int connections() const { return connections_; }
    bool ok() const { return port_ != 0; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

AppConfig window_test_config() {
    AppConfig c;
    c.product_name = "Shell test";
    c.window = {"main", "index.html", "Shell test", 1000, 900, 880, 700, ""};
    c.csp =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: https: http:; connect-src 'self'; object-src 'none'; "
        "base-uri 'self'; form-action 'none'; frame-src 'none'";
    c.script_hash = test::test_page_script_hash();
    c.assets = test::test_page_assets();
    return c;
}

TEST(ShellWindow, PageTalksToTheLauncherThroughTheBridge) {
    std::filesystem::path home = private_home();
    ASSERT_FALSE(home.empty());
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";

    CountingServer elsewhere;
    ASSERT_TRUE(elsewhere.ok());
    std::vector<ordered_json> reports;
    std::thread emitter, picker;
    std::filesystem::path start_folder = home / "start here";
    std::filesystem::create_directories(start_folder);
    bool timed_out = false;
    std::optional<PixelSize> first_inner;
    std::optional<MonitorArea> monitor;
    int setups = 0;

    // Last, the window's limits: a resize below the least size or above the largest
    // one ends at the limit. Sizes settle after the display answers, hence the pauses.
    struct WindowProbe {
        WindowOps* w = nullptr;
        int step = 0;
        std::optional<PixelSize> at_min, at_max;
        void start(WindowOps* window) {
            w = window;
            if (!w) return gtk_main_quit();
            w->set_inner_size({500, 400});
            g_timeout_add(300, +[](gpointer p) -> gboolean {
                auto* self = static_cast<WindowProbe*>(p);
                if (self->step++ == 0) {
                    self->at_min = self->w->inner_size();
                    self->w->set_max_inner_size({1100, 800});
                    self->w->set_inner_size({1500, 1000});
                    return G_SOURCE_CONTINUE;
                }
                self->at_max = self->w->inner_size();
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }, this);
        }
    } probe;

    InvokeHandler handler = [&](InvokeCall& call) {
        EXPECT_NE(call.window, nullptr);
        EXPECT_NE(call.app, nullptr);
        if (call.cmd == "echo") {
            call.reply(true, call.args);
        } else if (call.cmd == "fail") {
            call.reply(false, "The test failed on purpose.");
        } else if (call.cmd == "emit") {
            // Events and answers come from worker threads in the launcher.
            emitter = std::thread([app = call.app, args = call.args, reply = call.reply] {
                app->emit("test-event", args);
                reply(true, nullptr);
            });
        } else if (call.cmd == "pick") {
            // The worker blocks on the dialog; the main loop accepts it once it shows.
            picker = std::thread([app = call.app, reply = call.reply, start_folder] {
                auto p = app->pick_folder("Choose a folder", start_folder);
                reply(true, p ? ordered_json(p->string()) : ordered_json());
            });
            g_timeout_add(50, +[](gpointer) -> gboolean {
                GList* tops = gtk_window_list_toplevels();
                bool done = false;
                for (GList* l = tops; l; l = l->next) {
                    if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data)))
                        continue;
                    // The dialog opens its folder asynchronously; press once it shows it.
                    gchar* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(l->data));
                    g_free(shown);
                    if (shown) {
                        // Pressed like the player would: with nothing selected, the
                        // folder shown is the one chosen.
                        GtkWidget* accept = gtk_dialog_get_widget_for_response(
                            GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
                        if (accept) {
                            gtk_button_clicked(GTK_BUTTON(accept));
                            done = true;
                        }
                    }
                }
                g_list_free(tops);
                return done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
            }, nullptr);
        } else if (call.cmd == "elsewhere") {
            call.reply(true, elsewhere.url());
        } else if (call.cmd == "report") {
            reports.push_back(call.args);
            call.reply(true, nullptr);
            if (call.args.contains("after")) probe.start(call.window);
        } else {
            return false;
        }
        return true;
    };
    guint timeout = 0;
    auto setup = [&](WindowOps& w) {
        ++setups;
        first_inner = w.inner_size();
        monitor = w.current_monitor();
        timeout = test::quit_loop_after(150, &timed_out);
    };

    int rc = run_app(window_test_config(), handler, setup);
    std::multiset<std::string> opened;
    {
        std::ifstream in(home / "opened");
        for (std::string line; std::getline(in, line);) opened.insert(line);
    }
    if (!timed_out && timeout) g_source_remove(timeout);
    if (emitter.joinable()) emitter.join();
    if (picker.joinable()) picker.join();
    std::filesystem::remove_all(home);

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(first_inner, (PixelSize{1000, 900}));
    ASSERT_TRUE(monitor);
    EXPECT_GT(monitor->work_width, 0u);
    EXPECT_GT(monitor->work_height, 0u);
    EXPECT_EQ(monitor->scale, 1.0);

    EXPECT_FALSE(timed_out) << "the page did not finish; reports so far: " << reports.size();
    ASSERT_EQ(reports.size(), 2u);
    const ordered_json& r = reports[0];
    EXPECT_EQ(r["globals"], true);
    EXPECT_EQ(r["origin"], "cvh://app/index.html");
    EXPECT_EQ(r["bodyMargin"], "7px") << "the style sheet did not apply";
    EXPECT_EQ(r["styleAttribute"], "3px") << "a style attribute did not apply";
    EXPECT_EQ(r["echo"], ordered_json::parse(R"({"a":1,"s":"quote \" and </script>","list":[true,null]})"));
    EXPECT_EQ(r["noArgs"], ordered_json::object());
    EXPECT_EQ(r["failType"], "string");
    EXPECT_EQ(r["failed"], "The test failed on purpose.");
    EXPECT_EQ(r["unknown"], "Command no such not found");
    // The page builds the event object; only its content is the shell's.
    EXPECT_EQ(nlohmann::json::parse(r["event"].dump()),
              nlohmann::json::parse(R"({"event":"test-event","payload":{"n":42,"text":"'); alert(1); ('"}})"));
    EXPECT_EQ(r["picked"], start_folder.string());
    EXPECT_EQ(r["inlineRan"], false) << "an inline script ran despite the policy";
    EXPECT_EQ(r["handlerRan"], false) << "an event-handler attribute ran despite the policy";

    EXPECT_EQ(opened, (std::multiset<std::string>{"https://example.org/blank",
                                                  "mailto:someone@example.org", "tel:+100"}));

    EXPECT_EQ(reports[1]["href"], "cvh://app/index.html") << "navigation left the app origin";
    EXPECT_EQ(elsewhere.connections(), 0) << "the web view went to another origin";

    EXPECT_EQ(probe.at_min, (PixelSize{880, 700}));
    EXPECT_EQ(probe.at_max, (PixelSize{1100, 800}));
}

}  // namespace
}  // namespace cvh::shell
