/*
 * Tests how a Dispatcher takes a named call, reads its arguments, runs the matching body on a task
 * thread and gives one answer. A table of small echoing bodies covers name matching and argument
 * errors, with a shared counter showing whether a body ran. The later tests hold bodies at a
 * promise or gate, so that parallel running, separate thread pools and shutdown can be observed at
 * a known moment. In those tests the order of declaration matters: what the bodies use must
 * outlive the dispatcher, whose destructor waits for them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/dispatch.hpp"
#include "count_down.hpp"
#include "fake_call.hpp"

using namespace cvh;
using namespace cvh::app;
using cvh::app::fakes::CallProbe;

namespace {

// Rows shaped like the launcher's own, whose bodies echo what they were given.
std::atomic<int> g_bodies_run{0};

// The descriptors after a body name the JSON keys and types of its parameters, in parameter order.
// The bodies add to g_bodies_run before they answer, so a call refused while reading arguments can
// be told from a body that ran and failed, as "failing" does.
std::vector<CommandRow> probe_table() {
    return {
        command("play", [](const Context&) -> Result<Json> { ++g_bodies_run; return Json("played"); }),
        command("set_memory_mb", [](const Context&, std::uint32_t mb) -> Result<Json> { ++g_bodies_run; return Json(mb); },
                u32("mb")),
        command("set_server_override",
                [](const Context&, const std::string& host, std::uint16_t c, std::uint16_t q) -> Result<Json> {
                    ++g_bodies_run;
                    // Echoing the three values in order shows that host, connectPort and queryPort
                    // each reached their own parameter.
                    return Json::array({host, c, q});
                },
                text("host"), u16("connectPort"), u16("queryPort")),
        command("set_steam_account",
                [](const Context&, const std::optional<std::string>& id) -> Result<std::optional<std::string>> {
                    ++g_bodies_run;
                    // An empty optional is answered as JSON null, and a filled one as its text.
                    return id;
                },
                optional_text("steamId")),
        command("set_launch_debug", [](const Context&, bool on) -> Result<bool> { ++g_bodies_run; return on; },
                boolean("enabled")),
        command("scale", [](const Context&, double x) -> Result<double> { ++g_bodies_run; return x * 2; }, number("x")),
        command("failing", [](const Context&) -> Status { ++g_bodies_run; return fail(user_message_error("Nope.")); }),
        command("nothing", [](const Context&) -> Status { ++g_bodies_run; return {}; }),
    };
}

// One call and what must come of it. When taken is false the test stops early, so ok and value are
// not looked at in those rows.
struct DispatchCase {
    const char* name;
    std::string cmd;
    Json args;
    bool raw_bytes;
    bool taken;      // handle_invoke's answer
    bool ok;         // the call's answer
    Json value;      // the answer's value (an error text for !ok)
    bool body_runs;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of its raw bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class DispatchTable : public ::testing::TestWithParam<DispatchCase> {};

// Sends one call through a fresh dispatcher. An untaken call must leave the probe unanswered and
// the counter unchanged; a taken one must be answered once, with the expected value or error text.
TEST_P(DispatchTable, AnswersAndRunsTheBodyOnlyWhenEverythingReads) {
    const auto& c = GetParam();
    // Held by pointer so that the untaken branch can destroy it early and check afterwards that
    // nothing ran.
    auto dispatcher = std::make_unique<Dispatcher>(Context{}, probe_table());
    CallProbe probe;
    auto call = probe.make(c.cmd, c.args);
    call.raw_bytes = c.raw_bytes;
    // The counter is shared by all cases in the process, so only the difference from this reading
    // says anything about this call.
    const int before = g_bodies_run.load();

    ASSERT_EQ(dispatcher->handle_invoke(call), c.taken);
    if (!c.taken) {
        dispatcher.reset();  // waits for any task it might have started
        EXPECT_FALSE(probe.answered()) << "an unknown name is left to the shell";
        EXPECT_EQ(g_bodies_run.load(), before);
        return;
    }
    const auto answer = probe.wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->value, c.value);
    EXPECT_EQ(answer->count, 1);
    // The body counts itself before it returns its result, so the count is already settled once
    // the answer has arrived.
    EXPECT_EQ(g_bodies_run.load() - before, c.body_runs ? 1 : 0);
}

const Json kObj = Json::object();
// Parsing keeps the number kinds a real message would have: 4096 becomes an unsigned integer, -1 a
// signed one, and 4096.0 or 4e3 floating point. An integer built in C++ code is signed even when
// positive, which is why some rows build their arguments directly.
Json parse(const char* text) { return Json::parse(text); }

// The u32 rows sit on both sides of the limit: 4294967295 is accepted and 4294967296 refused.
// Whole numbers written as floating point are refused too, so 4e3 is reported as `4000.0`.
// Arguments are read in declared order and the first failure is the answer: with host missing and
// connectPort 70000, the text is about host. A missing optional key and an explicit null both
// reach the body as no value, while a missing required key is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchTable,
    ::testing::Values(
        DispatchCase{"ExactName", "play", kObj, false, true, true, "played", true},
        DispatchCase{"CapitalisedName", "Play", kObj, false, false, false, nullptr, false},
        DispatchCase{"TrailingSpace", "play ", kObj, false, false, false, nullptr, false},
        DispatchCase{"U32Integer", "set_memory_mb", parse(R"({"mb": 4096})"), false, true, true, 4096, true},
        DispatchCase{"U32BuiltAsSignedInt", "set_memory_mb", Json{{"mb", 4096}}, false, true, true, 4096, true},
        DispatchCase{"U16NegativeBuiltInCode", "set_server_override", Json{{"host", "h"}, {"connectPort", -5}},
                     false, true, false,
                     "invalid args `connectPort` for command `set_server_override`: invalid value: integer `-5`, "
                     "expected u16",
                     false},
        DispatchCase{"U32Max", "set_memory_mb", parse(R"({"mb": 4294967295})"), false, true, true, 4294967295u, true},
        DispatchCase{"U32Fraction", "set_memory_mb", parse(R"({"mb": 4096.0})"), false, true, false,
                     "invalid args `mb` for command `set_memory_mb`: invalid type: floating point `4096.0`, expected u32",
                     false},
        DispatchCase{"U32Exponent", "set_memory_mb", parse(R"({"mb": 4e3})"), false, true, false,
                     "invalid args `mb` for command `set_memory_mb`: invalid type: floating point `4000.0`, expected u32",
                     false},
        DispatchCase{"U32Negative", "set_memory_mb", parse(R"({"mb": -1})"), false, true, false,
                     "invalid args `mb` for command `set_memory_mb`: invalid value: integer `-1`, expected u32", false},
        DispatchCase{"U32TooLarge", "set_memory_mb", parse(R"({"mb": 4294967296})"), false, true, false,
                     "invalid args `mb` for command `set_memory_mb`: invalid value: integer `4294967296`, expected u32",
                     false},
        DispatchCase{"U32AsString", "set_memory_mb", parse(R"({"mb": "4096"})"), false, true, false,
                     "invalid args `mb` for command `set_memory_mb`: invalid type: string \"4096\", expected u32", false},
        DispatchCase{"U32Null", "set_memory_mb", parse(R"({"mb": null})"), false, true, false,
                     "invalid args `mb` for command `set_memory_mb`: invalid type: null, expected u32", false},
        DispatchCase{"U32Missing", "set_memory_mb", kObj, false, true, false,
                     "command set_memory_mb missing required key mb", false},
        DispatchCase{"ArgsNotAnObject", "set_memory_mb", parse("[4096]"), false, true, false,
                     "command set_memory_mb missing required key mb", false},
        DispatchCase{"RawBytes", "set_memory_mb", kObj, true, true, false,
                     "command set_memory_mb expected a value for key mb but the IPC call used a bytes payload", false},
        DispatchCase{"U16OutOfRange", "set_server_override",
                     parse(R"({"host": "h", "connectPort": 70000, "queryPort": 1})"), false, true, false,
                     "invalid args `connectPort` for command `set_server_override`: invalid value: integer `70000`, "
                     "expected u16",
                     false},
        DispatchCase{"U16ZeroReachesBody", "set_server_override",
                     parse(R"({"host": "h", "connectPort": 0, "queryPort": 65535})"), false, true, true,
                     parse(R"(["h", 0, 65535])"), true},
        DispatchCase{"FirstArgumentFirst", "set_server_override", parse(R"({"connectPort": 70000})"), false, true,
                     false, "command set_server_override missing required key host", false},
        DispatchCase{"HostWrongType", "set_server_override", parse(R"({"host": 5, "queryPort": "x"})"), false, true,
                     false,
                     "invalid args `host` for command `set_server_override`: invalid type: integer `5`, expected a "
                     "string",
                     false},
        DispatchCase{"OptionalMissing", "set_steam_account", kObj, false, true, true, nullptr, true},
        DispatchCase{"OptionalNull", "set_steam_account", parse(R"({"steamId": null})"), false, true, true, nullptr,
                     true},
        DispatchCase{"OptionalText", "set_steam_account", parse(R"({"steamId": "7656"})"), false, true, true, "7656",
                     true},
        DispatchCase{"OptionalNumber", "set_steam_account", parse(R"({"steamId": 7656})"), false, true, false,
                     "invalid args `steamId` for command `set_steam_account`: invalid type: integer `7656`, expected "
                     "a string or null",
                     false},
        DispatchCase{"ExtraKeysIgnored", "set_launch_debug", parse(R"({"enabled": true, "more": [1], "x": null})"),
                     false, true, true, true, true},
        DispatchCase{"BoolFromNumber", "set_launch_debug", parse(R"({"enabled": 1})"), false, true, false,
                     "invalid args `enabled` for command `set_launch_debug`: invalid type: integer `1`, expected a "
                     "boolean",
                     false},
        DispatchCase{"NumberFromInteger", "scale", parse(R"({"x": -3})"), false, true, true, -6.0, true},
        DispatchCase{"NumberFromText", "scale", parse(R"({"x": "3"})"), false, true, false,
                     "invalid args `x` for command `scale`: invalid type: string \"3\", expected f64", false},
        DispatchCase{"BodyFailureIsItsText", "failing", kObj, false, true, false, "Nope.", true},
        DispatchCase{"NoValueIsNull", "nothing", kObj, false, true, true, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two calls of the same command must be inside their bodies together, with handle_invoke having
// returned for both and neither answered yet.
TEST(Dispatcher, ReturnsWhileTheBodyBlocksAndRunsCallsInParallel) {
    // Reaches zero only when two bodies have started. As neither can end before the release below,
    // running them one after the other would never get there.
    cvh::testing::CountDown both_running(2);
    std::promise<void> release;
    // A shared future, because both bodies wait on the one release; a plain future is for a single
    // reader.
    std::shared_future<void> released = release.get_future().share();
    std::vector<CommandRow> table;
    table.push_back(command("play", [&, released](const Context&) -> Result<Json> {
        both_running.count_down();
        released.wait();
        return Json(true);
    }));
    // Declared after the counter and the promise, so it is destroyed first and its tasks are done
    // before the objects they refer to go away.
    Dispatcher dispatcher(Context{}, std::move(table));

    CallProbe first, second;
    auto a = first.make("play");
    auto b = second.make("play");
    ASSERT_TRUE(dispatcher.handle_invoke(a));
    ASSERT_TRUE(dispatcher.handle_invoke(b));
    both_running.wait();  // a second play while the first blocks is not refused
    EXPECT_FALSE(first.answered());
    EXPECT_FALSE(second.answered());

    // Both bodies wake from this single call, and the probes then wait for their answers.
    release.set_value();
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    // The answer came from a task thread and not from the thread that made the call.
    EXPECT_NE(first.wait()->thread, std::this_thread::get_id());
}

// The dispatcher is built with an empty Context, so the handle the body sees can only have come
// from the call itself.
TEST(Dispatcher, BodiesGetTheCallersApplicationHandle) {
    // The overrides do nothing; the test needs an object with an identity to compare, not a
    // working application.
    struct App : AppHandle {
        void emit(const std::string&, const nlohmann::ordered_json&) override {}
        std::optional<std::filesystem::path> pick_folder(const std::string&,
                                                         const std::optional<std::filesystem::path>&) override {
            return std::nullopt;
        }
    };
    auto app = std::make_shared<App>();
    std::vector<CommandRow> table;
    // The row keeps its own reference to the handle and answers whether the context holds the same
    // object.
    table.push_back(command("who", [app](const Context& ctx) -> Result<Json> { return ctx.app == app; }));
    Dispatcher dispatcher(Context{}, std::move(table));
    CallProbe probe;
    auto call = probe.make("who");
    call.app = app;
    ASSERT_TRUE(dispatcher.handle_invoke(call));
    EXPECT_EQ(probe.wait()->value, true);
}

// Counts bodies that have started, and lets a test wait for a number of them.
class Started {
public:
    // The count changes under the mutex, so a waiter cannot test the old value and then miss the
    // notification.
    void one() {
        std::lock_guard lock(mu_);
        ++count_;
        cv_.notify_all();
    }
    // Returns at once if n bodies have already started, and false if ten seconds pass first. The
    // test is "at least n", so further starts do not upset it; use count() where the exact number
    // matters.
    bool wait_for_count(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mu_);
        return count_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

// What blocked bodies wait for. OpenOnExit, declared after the dispatcher, opens it when
// a test leaves early, so the dispatcher's destructor joins tasks that can end.
struct Gate {
    // Must stay above opened, whose initialiser takes the future from this promise; members are
    // initialised in declaration order.
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    std::once_flag once;
    // Setting a promise twice throws, and a gate may be opened both by the test and by OpenOnExit.
    // The once flag makes the second opening do nothing.
    void open() { std::call_once(once, [&] { promise.set_value(); }); }
};
struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() { gate->open(); }
};

// Five blocking calls meet two network threads: two bodies start and three stay queued. The local
// and session calls made meanwhile must still be answered, which shows that they do not share the
// blocked threads.
TEST(Dispatcher, LocalAndSessionTasksRunWhileEveryNetworkThreadWaits) {
    // Shared ownership lets the bodies hold these by value, so they stay valid for as long as the
    // table's callables exist.
    auto started = std::make_shared<Started>();
    auto gate = std::make_shared<Gate>();
    std::vector<CommandRow> table;
    table.push_back(network(command("links", [started, gate](const Context&) -> Result<Json> {
        started->one();
        gate->opened.wait();  // a server that never finishes its answer
        return Json("links");
    })));
    table.push_back(local(command("get_server_override", [](const Context&) -> Result<Json> { return Json("local"); })));
    table.push_back(session(command("play", [](const Context&) -> Result<Json> { return Json("played"); })));
    Dispatcher dispatcher(Context{}, std::move(table), TaskThreads{.local = 1, .network = 2, .session = 1});
    OpenOnExit open_on_exit{gate};

    // The five probes are constructed separately, so each has its own state and answer.
    std::vector<CallProbe> waiting(5);
    std::vector<shell::InvokeCall> calls;
    for (auto& p : waiting) calls.push_back(p.make("links"));
    for (auto& c : calls) ASSERT_TRUE(dispatcher.handle_invoke(c));
    // Both network threads must be known to be busy before the other commands are sent; otherwise
    // those could finish early and prove nothing.
    ASSERT_TRUE(started->wait_for_count(2));

    for (const char* cmd : {"get_server_override", "play"}) {
        CallProbe probe;
        auto call = probe.make(cmd);
        ASSERT_TRUE(dispatcher.handle_invoke(call));
        ASSERT_TRUE(probe.wait()) << cmd << " waited behind the network tasks";
    }
    // Had the network pool grown, or queued links run on the other pools, this would be above 2.
    EXPECT_EQ(started->count(), 2) << "the network pool keeps to its limit; the rest wait their turn";
    for (auto& p : waiting) EXPECT_FALSE(p.answered());

    gate->open();
    // The gate stays open once opened, so the three queued bodies pass straight through when their
    // turn comes, and all five calls are answered.
    for (auto& p : waiting) {
        auto a = p.wait();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->value, "links");
    }
}

// A Play that waits for its stop, then puts the game's files back; and a body that
// ignores the stop altogether.
struct ShutdownProbe {
    // Atomic because the task thread writes it and the test thread reads it.
    std::atomic<bool> restored{false};
    Started play_started;
    std::shared_ptr<Gate> stubborn_gate = std::make_shared<Gate>();
};

// Builds one session command that obeys the stop and one network command that does not look at it.
// As they belong to different pools, the blocked one cannot keep the other from starting.
std::vector<CommandRow> shutdown_table(const std::shared_ptr<ShutdownProbe>& probe) {
    std::vector<CommandRow> t;
    t.push_back(session(command("play", [probe](const Context& ctx) -> Result<Json> {
        probe->play_started.one();
        // The wait gives true when the stop arrives and false when the hour runs out, so the
        // restore below belongs to the stopped path.
        if (!ctx.stop.wait_for(std::chrono::hours(1))) return Json("the game ended");
        // The delay makes early returns visible: a shutdown that did not wait would come back
        // while restored is still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the restore
        probe->restored = true;
        return Json("restored");
    })));
    // Captures just the gate, by value, and ignores the context, so opening that gate is the one
    // way to end this body.
    t.push_back(network(command("stubborn", [gate = probe->stubborn_gate](const Context&) -> Result<Json> {
        gate->opened.wait();
        return Json("late");
    })));
    return t;
}

TEST(Dispatcher, ShutdownStopsTasksAndWaitsForTheirRestore) {
    auto probe = std::make_shared<ShutdownProbe>();
    Dispatcher dispatcher(Context{}, shutdown_table(probe));
    CallProbe play;
    auto call = play.make("play");
    ASSERT_TRUE(dispatcher.handle_invoke(call));
    // The body has to be running before the stop is sent, since the test is about a task
    // interrupted midway.
    ASSERT_TRUE(probe->play_started.wait_for_count(1));

    // True means the tasks ended within the grace period.
    EXPECT_TRUE(dispatcher.shutdown(Timings{}.shutdown_grace));
    EXPECT_TRUE(probe->restored);
    // Asks answered() before wait(), so the answer must already be there when shutdown returns and
    // not arrive later.
    ASSERT_TRUE(play.answered());
    EXPECT_EQ(play.wait()->value, "restored");
}

TEST(Dispatcher, ShutdownGivesUpOnATaskThatIgnoresTheStop) {
    auto probe = std::make_shared<ShutdownProbe>();
    Dispatcher dispatcher(Context{}, shutdown_table(probe));
    // The stubborn body is still blocked when the test ends. This is destroyed before the
    // dispatcher and opens the gate, without which the dispatcher's destructor would wait forever.
    OpenOnExit open_on_exit{probe->stubborn_gate};
    CallProbe play, stubborn;
    auto a = play.make("play");
    auto b = stubborn.make("stubborn");
    ASSERT_TRUE(dispatcher.handle_invoke(a));
    ASSERT_TRUE(dispatcher.handle_invoke(b));
    ASSERT_TRUE(probe->play_started.wait_for_count(1));

    // The play needs about 20 ms to restore, well inside the 200 ms; the closed gate keeps the
    // other task running past it, so the result is false.
    EXPECT_FALSE(dispatcher.shutdown(std::chrono::milliseconds(200)));
    // The Play's restore is not held up by the task that ignores the stop.
    ASSERT_TRUE(play.wait());
    EXPECT_EQ(play.wait()->value, "restored");
    EXPECT_FALSE(stubborn.answered());
}

}  // namespace
