// The real window when the page's own process dies: the page must come back by itself,
// with its bridge working both ways, and the window must say what happened.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "test_assets.hpp"
#include "window_test_util.hpp"

namespace cvh::shell {
namespace {

using nlohmann::ordered_json;

// The WebKit web processes this test process started (the kernel cuts their name to 15
// characters).
std::vector<pid_t> own_web_processes() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == getpid() && line.substr(open + 1, close - open - 1) == "WebKitWebProces")
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

TEST(ShellWindowProcess, DeadPageIsLoadedAgain) {
    if (!std::getenv("CVH_TEST_HOME")) GTEST_SKIP() << "run through with-display.sh";
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";

    int hellos = 0;
    std::vector<pid_t> killed;
    std::optional<ordered_json> report;
    bool timed_out = false;
    InvokeHandler handler = [&](InvokeCall& call) {
        if (call.cmd == "hello") {
            if (++hellos == 1) {
                // Left unanswered: the page that asked is about to die.
                killed = own_web_processes();
                for (pid_t pid : killed) kill(pid, SIGKILL);
                return true;
            }
            call.app->emit("ping", {{"n", hellos}});
            call.reply(true, hellos);
        } else if (call.cmd == "report") {
            report = call.args;
            call.reply(true, nullptr);
            gtk_main_quit();
        } else {
            return false;
        }
        return true;
    };

    const AppConfig config =
        test::fixture_window_config("Shell dead page test", test::dead_page_script_hash(), test::dead_page_assets());

    guint timeout = 0;
    testing::internal::CaptureStderr();
    const int rc = run_app(config, handler, [&](WindowOps&) {
        timeout = test::quit_loop_after(150, &timed_out);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    if (!timed_out && timeout) g_source_remove(timeout);

    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(killed.empty()) << "no web process of this window was found";
    ASSERT_FALSE(timed_out) << "the page did not come back after its process was killed (hellos: " << hellos << ")";
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, ordered_json::parse(R"({"load":2,"ping":{"n":2}})"));
    EXPECT_NE(err.find("the page's process ended (it crashed); loading the page again"), std::string::npos) << err;
}

}  // namespace
}  // namespace cvh::shell
