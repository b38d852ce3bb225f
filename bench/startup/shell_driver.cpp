// Start-up benchmark driver: the launcher's shell (run_app) with the embedded page, or
// with the files of --page DIR compressed at start. Prints "FIRST_INVOKE <ns>" (realtime
// clock) when the page makes its first call, then closes after --hold-ms.

#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace {

long long realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::vector<std::vector<std::uint8_t>> g_streams;  // backing store of --page assets

std::vector<cvh::shell::EmbeddedAsset> page_assets(const std::string& dir) {
    std::vector<cvh::shell::EmbeddedAsset> out;
    for (const char* name : {"index.html", "app.js", "theme.css", "logo.png", "hero.png"}) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        if (!in) continue;
        std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<std::uint8_t> buf(BrotliEncoderMaxCompressedSize(data.size()) + 16);
        std::size_t len = buf.size();
        if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                   data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                                   &len, buf.data()))
            continue;
        buf.resize(len);
        g_streams.push_back(std::move(buf));
        out.push_back({std::string("/") + name, {g_streams.back().data(), g_streams.back().size()}});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string page_dir;
    int hold_ms = 3000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--page")) page_dir = argv[i + 1];
        else if (!std::strcmp(argv[i], "--hold-ms")) hold_ms = std::atoi(argv[i + 1]);
    }

    cvh::shell::AppConfig config;
    config.product_name = "Corvanth Launcher";
    config.version = "0.8.0";
    config.window = {"main", "index.html", "Corvanth Launcher", 1000, 900, 880, 700, "#09090b"};
    config.csp =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: https: http:; connect-src 'self' ipc:; object-src 'none'; "
        "base-uri 'self'; form-action 'none'; frame-src 'none'";
    if (page_dir.empty()) {
        config.assets = cvh::shell::embedded_assets();
        config.script_hash = cvh::shell::embedded_script_hash();
    } else {
        config.assets = page_assets(page_dir);
    }

    bool seen = false;
    auto handler = [&](cvh::shell::InvokeCall& call) {
        if (!seen) {
            seen = true;
            std::printf("FIRST_INVOKE %lld %s\n", realtime_ns(), call.cmd.c_str());
            std::fflush(stdout);
            g_timeout_add(static_cast<guint>(hold_ms), +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }, nullptr);
        }
        call.reply(false, "Not available in the benchmark.");
        return true;
    };
    auto setup = [](cvh::WindowOps&) {
        // Never outlive a page that makes no call.
        g_timeout_add_seconds(30, +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
    };
    return cvh::shell::run_app(std::move(config), handler, setup);
}
