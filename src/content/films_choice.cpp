#include "content/films_choice.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/session_log.hpp"
#include "core/utf8.hpp"

namespace cvh::content {

std::filesystem::path films_choice_path(const Folders& folders) { return folders.game_lua() / "CVHLauncher" / "films.txt"; }
std::filesystem::path films_ready_path(const Folders& folders) {
    return folders.game_lua() / "CVHLauncher" / "films-ready.txt";
}

FilmsChoice read_films_choice(const Folders& folders) {
    FilmsChoice choice;
    auto text = read_file(films_choice_path(folders));
    if (!text || !is_valid_utf8(*text)) return choice;
    const std::string_view all = *text;
    for (std::size_t start = 0;;) {
        const auto cut = all.find('\n', start);
        const std::string_view line = trim_unicode_space(all.substr(start, cut == std::string_view::npos ? cut : cut - start));
        if (const auto eq = line.find('='); eq != std::string_view::npos) {
            const auto key = trim_unicode_space(line.substr(0, eq));
            const auto value = trim_unicode_space(line.substr(eq + 1));
            if (key == "copyrighted") {
                if (value == "skip") choice.skip_copyrighted = true;
                else if (value == "keep") choice.skip_copyrighted = false;
            } else if (key == "background") {
                if (value == "on") choice.background = true;
                else if (value == "off") choice.background = false;
            }
        }
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return choice;
}

nlohmann::ordered_json films_choice_json(const FilmsChoice& choice) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["skipCopyrighted"] = choice.skip_copyrighted ? nlohmann::ordered_json(*choice.skip_copyrighted) : nullptr;
    out["background"] = choice.background ? nlohmann::ordered_json(*choice.background) : nullptr;
    return out;
}

Result<nlohmann::ordered_json> get_films_choices(const Context& ctx) {
    return films_choice_json(read_films_choice(ctx.folders));
}

Result<nlohmann::ordered_json> set_films_choices(const Context& ctx, bool skip_copyrighted, bool background) {
    const std::string text = fmt::format("copyrighted={}\r\nbackground={}\r\n", skip_copyrighted ? "skip" : "keep",
                                         background ? "on" : "off");
    // The player's choices: a torn file would read as no choice at all.
    CVH_TRY(write_file_replace(films_choice_path(ctx.folders), text));
    return films_choice_json(read_films_choice(ctx.folders));
}

std::vector<Film> choose_films(const std::vector<Film>& films, bool skip_copyrighted) {
    std::vector<Film> out;
    for (const auto& film : films)
        if (!(skip_copyrighted && film.copyrighted)) out.push_back(film);
    return out;
}

bool film_files_ready(const std::vector<payload::PayloadFile>& files, const InstallLedger& ledger) {
    for (const auto& file : files) {
        const auto it = ledger.find(file.path);
        if (it == ledger.end() || it->second.sha256 != file.sha256) return false;
    }
    return true;
}

std::string films_ready_text(const std::vector<Film>& chosen, const InstallLedger& ledger,
                             const std::optional<std::string>& downloading) {
    std::string out;
    for (const auto& film : chosen)
        if (film_files_ready(film.files, ledger)) out += fmt::format("ready={}:{}\r\n", film.id, film.rev);
    if (downloading) out += fmt::format("downloading={}\r\n", *downloading);
    return out;
}

void write_films_ready(const Context& ctx, const std::string& text) {
    const auto path = films_ready_path(ctx.folders);
    if (auto have = read_file(path); have && *have == text) return;
    // write_file_replace: a temporary sibling, flushed and renamed, so the game reads the
    // old list or the new one whole.
    Status s = [&]() -> Status {
        if (auto ec = ensure_dir(path.parent_path())) return fail(error_from_io(ec));
        return write_file_replace(path, text);
    }();
    if (!s) append_session_log(ctx, "films", fmt::format("ready list not written: {}", launch_error_text(s.error())));
}

void publish_films_ready(const Context& ctx, const std::vector<Film>& chosen, const InstallLedger& ledger,
                         const std::optional<std::string>& downloading) {
    write_films_ready(ctx, films_ready_text(chosen, ledger, downloading));
}

}  // namespace cvh::content
