#pragma once
// The player's two answers about the cinema videos, the films chosen from the index, and
// the ready list the game reads.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/films_index.hpp"
#include "core/context.hpp"

namespace cvh::content {

struct FilmsChoice {
    std::optional<bool> skip_copyrighted;  // none: not answered (taken as keep)
    std::optional<bool> background;        // none: not answered (taken as off while playing)
};

struct LedgerEntry {
    std::string sha256;
    std::uint64_t size = 0;
    u128 mtime = 0;  // milliseconds since 1970 of the file when it was installed or adopted
};
inline auto json_record(std::type_identity<LedgerEntry>) {
    return json::record<LedgerEntry>("Entry", json::required("sha256", &LedgerEntry::sha256),
                                     json::required("size", &LedgerEntry::size),
                                     json::required("mtime", &LedgerEntry::mtime));
}
// Film file path ("cvh/{id}/{name}") to what was recorded for it in one install.
using InstallLedger = std::map<std::string, LedgerEntry>;

// Lua/CVHLauncher/films.txt and films-ready.txt in the game's user folder.
std::filesystem::path films_choice_path(const Folders& folders);
std::filesystem::path films_ready_path(const Folders& folders);

// Never fails: a missing, unreadable or non-UTF-8 file answers nothing for both.
FilmsChoice read_films_choice(const Folders& folders);
nlohmann::ordered_json films_choice_json(const FilmsChoice& choice);

// Page commands.
Result<nlohmann::ordered_json> get_films_choices(const Context& ctx);
Result<nlohmann::ordered_json> set_films_choices(const Context& ctx, bool skip_copyrighted, bool background);

// Index order; copyrighted films left out when `skip_copyrighted`.
std::vector<Film> choose_films(const std::vector<Film>& films, bool skip_copyrighted);

// Every file recorded with its signed hash.
bool film_files_ready(const std::vector<payload::PayloadFile>& files, const InstallLedger& ledger);
// "ready={id}:{rev}\r\n" per ready film, then "downloading={id}\r\n" when one is.
std::string films_ready_text(const std::vector<Film>& chosen, const InstallLedger& ledger,
                             const std::optional<std::string>& downloading);
// Written through films-ready.txt.tmp and a rename, only when the text changed; a
// failure is logged ("ready list not written: {}", tag "films").
void write_films_ready(const Context& ctx, const std::string& text);
void publish_films_ready(const Context& ctx, const std::vector<Film>& chosen, const InstallLedger& ledger,
                         const std::optional<std::string>& downloading);

}  // namespace cvh::content
