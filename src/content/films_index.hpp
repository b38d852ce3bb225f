#pragma once
// The films index: the signed list of cinema videos the server wants in every game's
// media/videos/cvh folder, fetched by content from the update server.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "payload/manifest.hpp"

namespace cvh::content {

struct Film {
    std::string id;  // also its folder name
    std::string title;
    bool copyrighted = true;
    std::string rev;
    std::vector<payload::PayloadFile> files;  // paths "cvh/{id}/{name}"
};
inline auto json_record(std::type_identity<Film>) {
    return json::record<Film>("Film", json::required("id", &Film::id), json::optional("title", &Film::title),
                              json::optional("copyrighted", &Film::copyrighted), json::optional("rev", &Film::rev),
                              json::required("files", &Film::files));
}

struct FilmsIndex {
    std::uint32_t v = 0;
    std::uint64_t seq = 0;
    std::vector<Film> films;
};
inline auto json_record(std::type_identity<FilmsIndex>) {
    return json::record<FilmsIndex>("Index", json::required("v", &FilmsIndex::v),
                                    json::required("seq", &FilmsIndex::seq),
                                    json::required("films", &FilmsIndex::films));
}

inline constexpr std::uint64_t kFilmsIndexMaxBytes = 4u << 20;
inline constexpr std::uint64_t kMaxFilmFileBytes = 4ull << 30;
inline constexpr std::uint64_t kMaxFilmsBytes = 64ull << 30;

// `Message` "video list refused: {text}".
LauncherError films_refused(std::string_view text);

// 1 to 64 bytes of a-z 0-9 . _ -, not starting with '.'.
bool is_safe_name(std::string_view name);

// Ids, paths (cvh/{id}/{name}.bk2|ogg|srt, unique), hashes, sizes and the total.
Status validate_films_index(const std::vector<Film>& films);

// `root` joined with each '/'-separated piece of `path`.
std::filesystem::path film_file_path(const std::filesystem::path& root, std::string_view path);

// "{update server}/release".
std::string update_server_base_url(const Context& ctx);
// security/films-seq.json in the data folder.
std::filesystem::path films_guard_path(const Folders& folders);

// Payload bytes of a verified envelope read as an index (`BadGameJson`), version and
// content checked.
Result<FilmsIndex> read_films_index(std::string_view payload);

// Fetches "{base}/films/index.json?t={now}", verifies it with the manifest key over the
// films prefix and the payload, validates it and applies the guard. A 404 is an empty list
// (nothing verified, the guard untouched).
Result<std::vector<Film>> sync_films_index(const Context& ctx);

}  // namespace cvh::content
