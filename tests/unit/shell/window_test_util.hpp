#pragma once
// What the real-window tests share: a window of a fixture page and the bound that ends a
// window loop whose page never finishes.

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace cvh::shell::test {

// A 600x400 window named `title` showing a fixture page built like the real one.
inline AppConfig fixture_window_config(const std::string& title, std::string script_hash,
                                       std::vector<EmbeddedAsset> assets) {
    AppConfig config;
    config.product_name = title;
    config.window = {"main", "index.html", title, 600, 400, 0, 0, "#09090b"};
    config.csp = "default-src 'self'; script-src 'self'; object-src 'none'";
    config.script_hash = std::move(script_hash);
    config.assets = std::move(assets);
    return config;
}

// Ends the window loop after `seconds` and sets *fired. Only a bound: the tests end with
// their page's report, and a sanitizer build on a loaded machine takes long to get there.
inline guint quit_loop_after(guint seconds, bool* fired) {
    return g_timeout_add_seconds(
        seconds,
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        fired);
}

}  // namespace cvh::shell::test
