#include "app/dispatch.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace cvh::app {

struct Dispatcher::Runtime {
    explicit Runtime(std::size_t threads) : pool(threads) {}
    // A body that throws is an internal fault: asio's pool thread terminates the process.
    asio::thread_pool pool;
};

Dispatcher::Dispatcher(Context base, std::vector<CommandRow> table, std::size_t threads)
    : base_(std::move(base)), table_(std::move(table)), runtime_(std::make_unique<Runtime>(threads)) {}

Dispatcher::~Dispatcher() { runtime_->pool.join(); }

namespace {

void answer(const shell::InvokeCall& call, Result<Json> result) {
    if (result) {
        call.reply(true, std::move(*result));
    } else {
        call.reply(false, error_to_invoke_error(result.error()));
    }
}

}  // namespace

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
    asio::post(runtime_->pool, [row, ctx = std::move(ctx), call = std::move(owned)]() {
        auto args = read_args(row->name, ArgSource{call.args, call.raw_bytes}, row->args);
        if (!args) {
            call.reply(false, Json(std::move(args.error())));
            return;
        }
        answer(call, row->body(ctx, *args));
    });
    return true;
}

}  // namespace cvh::app
