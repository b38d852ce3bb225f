// The one place where a page command meets its body. A row: the name the page calls,
// the body, then the body's arguments in the order they are read (before the body runs).

#include "app/commands.hpp"

#include "app/fit.hpp"
#include "app/settings.hpp"
#include "content/films_choice.hpp"
#include "content/news.hpp"
#include "payload/links.hpp"
#include "steam/commands.hpp"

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
        command("steam_accounts", steam::steam_accounts),
        command("set_steam_account", steam::set_steam_account, optional_text("steamId")),
        command("set_account_username", steam::set_account_username, text("name")),
        command("rename_account_username", steam::rename_account_username, text("name")),
        command("mods_report", steam::mods_report),
        command("mods_open_item", steam::mods_open_item, text("id")),
        command("mods_open_collection", steam::mods_open_collection),
        command("news_items", content::news_items),
        command("get_films_choices", content::get_films_choices),
        command("set_films_choices", content::set_films_choices, boolean("skipCopyrighted"), boolean("background")),
    };
}

}  // namespace cvh::app
