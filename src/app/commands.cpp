// The one place where a page command meets its body. A row: the name the page calls,
// the body, then the body's arguments in the order they are read (before the body runs),
// wrapped in its kind: local (local files and the desktop only), network (may wait on a
// server) or session (holds its thread for a game session).

#include "app/commands.hpp"

#include "app/fit.hpp"
#include "app/settings.hpp"
#include "content/films_choice.hpp"
#include "content/news.hpp"
#include "payload/links.hpp"
#include "play/commands.hpp"
#include "play/session.hpp"
#include "play/status.hpp"
#include "steam/commands.hpp"

namespace cvh::app {

std::vector<CommandRow> command_table() {
    return {
        local(command("set_allow_debug", set_allow_debug, boolean("allowed"))),
        local(command("set_launch_debug", set_launch_debug, boolean("enabled"))),
        local(command("set_server_override", set_server_override, text("host"), u16("connectPort"), u16("queryPort"))),
        local(command("get_server_override", get_server_override)),
        local(command("set_body_override", set_body_override, boolean("enabled"))),
        local(command("get_body_override", get_body_override)),
        window_command("fit_window", fit_window, number("contentHeight")),
        network(command("links", payload::links)),
        local(command("open_link", payload::open_link, text("url"))),
        local(command("steam_accounts", steam::steam_accounts)),
        local(command("set_steam_account", steam::set_steam_account, optional_text("steamId"))),
        local(command("set_account_username", steam::set_account_username, text("name"))),
        local(command("rename_account_username", steam::rename_account_username, text("name"))),
        network(command("mods_report", steam::mods_report)),
        local(command("mods_open_item", steam::mods_open_item, text("id"))),
        network(command("mods_open_collection", steam::mods_open_collection)),
        network(command("server_status", play::server_status)),
        local(command("restore_now", play::restore_now)),
        network(command("get_status", play::get_status)),
        session(command("play", play::play)),
        network(command("news_items", content::news_items)),
        local(command("get_films_choices", content::get_films_choices)),
        local(command("set_films_choices", content::set_films_choices, boolean("skipCopyrighted"), boolean("background"))),
    };
}

}  // namespace cvh::app
