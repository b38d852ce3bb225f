#pragma once
// The launcher's folders and the small file operations the whole system shares.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace cvh {

// The folders the launcher works in, decided once at start (production: from the
// system's known folders, see platform::system_folders) or by a test. Nothing here is created.
struct Folders {
    // <local application data>/CorvanthLauncher, or ./CorvanthLauncher when the known
    // folder cannot be read.
    std::filesystem::path data;
    // <profile>/Zomboid (Linux: $HOME/Zomboid), or ./Zomboid.
    std::filesystem::path game_user;
    // Where Steam may live, in the order they are tried; the first existing folder wins.
    std::vector<std::filesystem::path> steam_candidates;
    // Folders searched for the Steam program, in order (absolute entries only).
    std::vector<std::filesystem::path> program_search;
    // Steam for Linux's registry file (~/.steam/registry.vdf); none on Windows.
    std::optional<std::filesystem::path> steam_registry;

    std::filesystem::path backup() const { return data / "backup"; }
    std::filesystem::path patch() const { return data / "patch"; }  // holds patch/<build>/
    std::filesystem::path runtime() const { return data / "runtime"; }
    std::filesystem::path security() const { return data / "security"; }
    std::filesystem::path films() const { return data / "films"; }
    std::filesystem::path workshop() const { return data / "workshop"; }
    std::filesystem::path game_lua() const { return game_user / "Lua"; }
    std::filesystem::path game_mods() const { return game_user / "mods"; }
    std::filesystem::path game_db() const { return game_user / "db"; }

};

// Creates the folder and every missing parent; an existing folder is fine.
// Returns the OS error unconverted ({} on success).
std::error_code ensure_dir(const std::filesystem::path& dir);

// What a write does when the last component of its path is a symbolic link (on Windows,
// any reparse point).
enum class AtLink {
    // The files the launcher makes for itself (its data folder's, the join handoff files,
    // the bootstrap mod): a link in their place was planted by someone else. The write
    // fails with an Io error naming the path; nothing is written anywhere.
    refuse,
    // The player's own files that the launcher edits (the launch configuration, the mod
    // list, the options file): a link there is the player's set-up. The write goes to the
    // file the link leads to and the link stays a link.
    write_through,
};

// Writes the file whole, in place, and flushes it to disk (parents created first). An
// interrupted write (a full disk, a crash) can leave it cut short: only for files whose
// torn form costs nothing.
Status write_file_synced(const std::filesystem::path& file, std::string_view bytes,
                         AtLink at_link = AtLink::refuse);
// The same without the flush to disk, for small files whose loss on a crash costs nothing.
Status write_file_unsynced(const std::filesystem::path& file, std::string_view bytes,
                           AtLink at_link = AtLink::refuse);

// Replaces the file in one step: writes a temporary sibling (<name>.<pid>.<n>.tmp), flushes
// it, renames it over the target, flushes the folder and removes the siblings an ended
// writer left. A reader sees the old or the new content, never a torn one, and a failure
// (a full disk) leaves the old file as it was. The new file keeps the old one's permission
// bits, and its owner and group where the process may set them.
Status write_file_replace(const std::filesystem::path& file, std::string_view bytes,
                          AtLink at_link = AtLink::refuse);

// Fails with an Io error unless `path`, with every link in it resolved (a part that does
// not exist yet taken as written), lies inside `folder`, resolved the same way. For the
// launcher's own folders, where a linked subfolder must not carry writes elsewhere.
Status check_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// The path a UTF-8 text names, whatever the system's own path form (Windows: UTF-16, so
// never through the narrow code page).
std::filesystem::path path_from_utf8(std::string_view utf8);

// Reads a whole file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& file);

// Deletes the file; returns the OS error unconverted ({} on success).
std::error_code remove_file_if_present(const std::filesystem::path& file);

// Milliseconds since 1970-01-01 00:00:00 UTC; 0 for a clock set before 1970.
std::uint64_t unix_millis_now();
// The same conversion for a given instant (whole milliseconds, rounded down; 0 before 1970).
std::uint64_t unix_millis_of(std::chrono::system_clock::time_point t);

}  // namespace cvh
