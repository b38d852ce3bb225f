// The real window answering page calls late, the way Play does: one call held long and
// several answered after long waits, from worker threads, then the window left idle, then
// polled with one and the same answer over and over. The window must stay up, every
// answer must reach the page, and no call may keep the script context its message came
// in alive: that context is WebKit's, which lets go of it after some seconds without
// messages; a call that held it until its answer kept the engine alive past that, and
// ending it later brought the whole window down.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"
#include "test_assets.hpp"
#include "window_test_util.hpp"

namespace cvh::shell {
namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// When each call's message context was let go of, and when the call was answered, by tag.
struct Lifetimes {
    std::mutex mutex;
    std::map<std::string, Clock::time_point> context_gone, answered;
};
Lifetimes g_lifetimes;

// Sees every page message before the shell does and watches the context it came in.
gboolean watch_message_context(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
    if (n < 2 || !G_VALUE_HOLDS(&params[1], JSC_TYPE_VALUE)) return TRUE;
    auto* message = JSC_VALUE(g_value_get_object(&params[1]));
    if (!message || !jsc_value_is_string(message)) return TRUE;
    gchar* text = jsc_value_to_string(message);
    const auto call = ordered_json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!call.is_object() || call.value("cmd", "") != "later") return TRUE;
    auto* tag = new std::string(call["args"].value("tag", ""));
    g_object_weak_ref(
        G_OBJECT(jsc_value_get_context(message)),
        +[](gpointer data, GObject*) {
            auto* t = static_cast<std::string*>(data);
            std::lock_guard lock(g_lifetimes.mutex);
            g_lifetimes.context_gone.emplace(*t, Clock::now());
            delete t;
        },
        tag);
    return TRUE;
}

TEST(ShellWindowReplies, LateAnswersKeepTheWindowAlive) {
    if (!std::getenv("CVH_TEST_HOME")) GTEST_SKIP() << "run through with-display.sh";
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";

    // WebKit lets go of the message context after 10 s without messages, looking again
    // every 10 s: the held call and the waits span that, and so does the quiet after them.
    // Then polls that get one and the same answer of about a kilobyte, for half a minute:
    // a window that makes the answers' values in a script engine of its own freed such an
    // answer's text twice within that.
    ordered_json status = {{"state", "idle"}, {"servers", ordered_json::array()}};
    for (int i = 0; i < 12; ++i)
        status["servers"].push_back({{"name", "Corvanth " + std::to_string(i)}, {"players", i}, {"up", true},
                                     {"note", "the same answer, poll after poll"}});
    const ordered_json plan = {{"holdMs", 24000}, {"waits", {21000, 21500, 22000, 22500, 23000, 23500}},
                               {"quietMs", 22000}, {"polls", 120}, {"pollMs", 250}, {"status", status}};
    const std::size_t later_calls = 1 + plan["waits"].size() + 1;
    const std::size_t expected_answers = later_calls + plan["polls"].get<std::size_t>();

    gpointer manager_class = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);  // registers its signals
    const guint signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    ASSERT_NE(signal, 0u);
    const gulong hook = g_signal_add_emission_hook(signal, 0, watch_message_context, nullptr, nullptr);

    std::mutex threads_mutex;
    std::vector<std::thread> workers;
    std::optional<ordered_json> report;
    bool timed_out = false;

    InvokeHandler handler = [&](InvokeCall& call) {
        if (call.cmd == "plan") {
            call.reply(true, plan);
        } else if (call.cmd == "later") {
            const int ms = call.args.value("ms", 0);
            const std::string tag = call.args.value("tag", "");
            std::lock_guard lock(threads_mutex);
            workers.emplace_back([ms, tag, app = call.app, reply = std::move(call.reply)] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                {
                    std::lock_guard lock(g_lifetimes.mutex);
                    g_lifetimes.answered.emplace(tag, Clock::now());
                }
                app->emit("progress", {{"tag", tag}});
                reply(true, {{"tag", tag}});
            });
        } else if (call.cmd == "status") {
            std::lock_guard lock(threads_mutex);
            workers.emplace_back([&status, reply = std::move(call.reply)] { reply(true, status); });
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
        test::fixture_window_config("Shell replies test", test::replies_page_script_hash(), test::replies_page_assets());

    guint timeout = 0;
    const int rc = run_app(config, handler, [&](WindowOps&) {
        timeout = test::quit_loop_after(240, &timed_out);
    });
    if (!timed_out && timeout) g_source_remove(timeout);
    g_signal_remove_emission_hook(signal, hook);
    g_type_class_unref(manager_class);
    {
        std::lock_guard lock(threads_mutex);
        for (auto& t : workers) t.join();
    }

    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(timed_out) << "the page did not finish";
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["wrong"], ordered_json::array());
    EXPECT_EQ((*report)["answers"].get<std::size_t>(), expected_answers);

    std::lock_guard lock(g_lifetimes.mutex);
    EXPECT_EQ(g_lifetimes.answered.size(), later_calls);
    for (const auto& [tag, at] : g_lifetimes.answered) {
        if (tag == "after") continue;  // answered at once
        SCOPED_TRACE(tag);
        const auto gone = g_lifetimes.context_gone.find(tag);
        ASSERT_NE(gone, g_lifetimes.context_gone.end()) << "the message's context was never let go of";
        const auto kept = std::chrono::duration_cast<std::chrono::milliseconds>(gone->second - at).count();
        EXPECT_LT(kept, 0) << "the call kept its message's context alive until " << kept << " ms after its answer";
    }
}

}  // namespace
}  // namespace cvh::shell
