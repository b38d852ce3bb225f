#include "app/dispatch.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/stop.hpp"

namespace cvh::app {
namespace {

// How long a pool thread waits for work before it ends.
constexpr std::chrono::seconds kIdleThreadLife{30};

// Runs tasks in the order posted, each on a free thread, starting threads as needed up to
// `max_threads`. A body that throws is an internal fault: it ends the process.
class TaskPool {
public:
    explicit TaskPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

    // Runs what is queued, then joins every thread.
    ~TaskPool() {
        std::unique_lock lock(mutex_);
        closing_ = true;
        work_.notify_all();
        ended_.wait(lock, [&] { return threads_.empty(); });
        std::vector<std::thread> ended = std::move(ended_threads_);
        lock.unlock();
        for (auto& t : ended) t.join();
    }
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::function<void()> task) {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
            ended.swap(ended_threads_);
            // Every queued task has an idle thread bound to take it, or one is started.
            if (idle_ >= queue_.size()) {
                work_.notify_one();
            } else if (threads_.size() < max_threads_) {
                std::thread t([this] { work(); });
                const auto id = t.get_id();
                threads_.emplace(id, std::move(t));
            }
        }
        for (auto& t : ended) t.join();  // threads that ran out of work; they are leaving
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            work_.wait_for(lock, kIdleThreadLife, [&] { return !queue_.empty() || closing_; });
            --idle_;
            if (queue_.empty()) break;  // no work for a while, or the pool closes
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // whatever the task holds goes before the thread waits again
            lock.lock();
        }
        auto self = threads_.find(std::this_thread::get_id());
        ended_threads_.push_back(std::move(self->second));
        threads_.erase(self);
        ended_.notify_all();
    }

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> queue_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> ended_threads_;  // left their loop; joined by the next post
    std::size_t idle_ = 0;
    bool closing_ = false;
};

void answer(const shell::InvokeCall& call, Result<Json> result) {
    if (result) {
        call.reply(true, std::move(*result));
    } else {
        call.reply(false, error_to_invoke_error(result.error()));
    }
}

}  // namespace

struct Dispatcher::Runtime {
    explicit Runtime(const TaskThreads& t) : local(t.local), network(t.network), session(t.session) {}

    TaskPool& pool(TaskKind kind) {
        switch (kind) {
            case TaskKind::Local: return local;
            case TaskKind::Session: return session;
            case TaskKind::Network: break;
        }
        return network;
    }

    StopSource stop;
    // Tasks posted and not yet ended, queued or running.
    std::mutex mutex;
    std::condition_variable none_left;
    std::size_t pending = 0;
    // Declared last: they are destroyed (and joined) first, while the count still exists.
    TaskPool local, network, session;
};

Dispatcher::Dispatcher(Context base, std::vector<CommandRow> table, TaskThreads threads)
    : base_(std::move(base)), table_(std::move(table)), runtime_(std::make_unique<Runtime>(threads)) {
    base_.stop = runtime_->stop.token();
}

Dispatcher::~Dispatcher() { runtime_->stop.request_stop(); }

bool Dispatcher::shutdown(std::chrono::milliseconds grace) {
    runtime_->stop.request_stop();
    std::unique_lock lock(runtime_->mutex);
    return runtime_->none_left.wait_for(lock, grace, [&] { return runtime_->pending == 0; });
}

bool Dispatcher::handle_invoke(shell::InvokeCall& call) {
    const CommandRow* row = nullptr;
    for (const auto& r : table_) {
        if (r.name == call.cmd) {  // whole name, byte for byte
            row = &r;
            break;
        }
    }
    if (row == nullptr) return false;

    if (row->window_body) {
        if (call.window == nullptr) {
            call.reply(false, Json(std::string(kNotAWindowText)));
            return true;
        }
        auto args = read_args(row->name, ArgSource{call.args, call.raw_bytes}, row->args);
        if (!args) {
            call.reply(false, Json(std::move(args.error())));
            return true;
        }
        answer(call, row->window_body(*call.window, *args));
        return true;
    }

    // The task owns the call from here on; the arguments are read inside it.
    shell::InvokeCall owned;
    owned.cmd = call.cmd;
    owned.args = std::move(call.args);
    owned.raw_bytes = call.raw_bytes;
    owned.app = call.app;
    owned.reply = std::move(call.reply);
    Context ctx = base_;
    if (owned.app) ctx.app = owned.app;
    {
        std::lock_guard lock(runtime_->mutex);
        ++runtime_->pending;
    }
    runtime_->pool(row->kind).post([row, rt = runtime_.get(), ctx = std::move(ctx), call = std::move(owned)]() {
        auto args = read_args(row->name, ArgSource{call.args, call.raw_bytes}, row->args);
        if (!args) {
            call.reply(false, Json(std::move(args.error())));
        } else {
            answer(call, row->body(ctx, *args));
        }
        std::lock_guard lock(rt->mutex);
        if (--rt->pending == 0) rt->none_left.notify_all();
    });
    return true;
}

}  // namespace cvh::app
