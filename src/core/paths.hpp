#pragma once
// The launcher's folders and the small file operations the whole system shares.
// Folders are asked of the operating system on every call; nothing is cached.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace cvh {

// <local application data>/CorvanthLauncher (Linux: $XDG_DATA_HOME, else ~/.local/share).
// Falls back to ./CorvanthLauncher when the known folder cannot be read. Never creates it.
std::filesystem::path launcher_data_dir();
// <profile>/Zomboid (Linux: $HOME/Zomboid), else ./Zomboid.
std::filesystem::path game_user_dir();
// launcher_data_dir()/backup
std::filesystem::path backup_dir();

// The other folders of the data and game layouts; none of them is created here.
std::filesystem::path patch_dir();      // launcher_data_dir()/patch (holds patch/<build>/)
std::filesystem::path runtime_dir();    // launcher_data_dir()/runtime
std::filesystem::path security_dir();   // launcher_data_dir()/security
std::filesystem::path films_dir();      // launcher_data_dir()/films
std::filesystem::path workshop_dir();   // launcher_data_dir()/workshop
std::filesystem::path game_lua_dir();   // game_user_dir()/Lua
std::filesystem::path game_mods_dir();  // game_user_dir()/mods
std::filesystem::path game_db_dir();    // game_user_dir()/db

// Creates the folder and every missing parent; an existing folder is fine.
// Returns the OS error unconverted ({} on success).
std::error_code ensure_dir(const std::filesystem::path& dir);

// Writes the file whole, in place, and flushes it to disk (parents created first).
Status write_file_synced(const std::filesystem::path& file, std::string_view bytes);
// The same without the flush to disk, for small files whose loss on a crash costs nothing.
Status write_file_unsynced(const std::filesystem::path& file, std::string_view bytes);

// Replaces the file in one step: writes a temporary sibling, flushes it, renames it
// over the target and flushes the folder. A reader sees the old or the new content,
// never a torn one.
Status write_file_replace(const std::filesystem::path& file, std::string_view bytes);

// Reads a whole file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& file);

// Deletes the file; returns the OS error unconverted ({} on success).
std::error_code remove_file_if_present(const std::filesystem::path& file);

// Milliseconds since 1970-01-01 00:00:00 UTC; 0 for a clock set before 1970.
std::uint64_t unix_millis_now();
// The same conversion for a given instant (whole milliseconds, rounded down; 0 before 1970).
std::uint64_t unix_millis_of(std::chrono::system_clock::time_point t);

}  // namespace cvh
