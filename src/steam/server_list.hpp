#pragma once
// The community server's entry in the game's own server list (db/ServerListSteam.db in
// the game's user folder): one server row and one Steam-login account row.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"

namespace cvh::steam {

inline constexpr std::chrono::milliseconds kServerListBusyTimeout{5000};

std::filesystem::path server_list_db_path(const Folders& folders);

// Does nothing when the database file does not exist (the game makes it). Any failure
// rolls the whole change back and answers Message "server list db: {sqlite's text}".
Status write_server_list_db(const Folders& folders, std::string_view name, std::string_view host, std::uint16_t port,
                            std::string_view username,
                            std::chrono::milliseconds busy_timeout = kServerListBusyTimeout);

LauncherError server_list_db_error(std::string_view database_message);

}  // namespace cvh::steam
