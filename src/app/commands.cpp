// The one place where a page command meets its body. A row: the name the page calls,
// the body, then the body's arguments in the order they are read (before the body runs).

#include "app/commands.hpp"

#include "app/fit.hpp"
#include "app/settings.hpp"
#include "payload/links.hpp"

namespace cvh::app {

std::vector<CommandRow> command_table() {
    return {
        command("set_allow_debug", set_allow_debug, boolean("allowed")),
        command("set_launch_debug", set_launch_debug, boolean("enabled")),
        command("set_server_override", set_server_override, text("host"), u16("connectPort"), u16("queryPort")),
        command("get_server_override", get_server_override),
        command("set_body_override", set_body_override, boolean("enabled")),
        command("get_body_override", get_body_override),
        window_command("fit_window", fit_window, number("contentHeight")),
        command("links", payload::links),
        command("open_link", payload::open_link, text("url")),
    };
}

}  // namespace cvh::app
