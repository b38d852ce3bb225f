#include "content/films_index.hpp"

#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "content/literal.hpp"
#include "content/signed_index.hpp"
#include "payload/fetch.hpp"
#include "payload/verified_manifest.hpp"

namespace cvh::content {
namespace {

bool is_lower_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_film_file_name(std::string_view name) {
    if (!is_safe_name(name) || name.find('.', 1) == std::string_view::npos) return false;
    const auto ext = name.substr(name.rfind('.') + 1);
    return ext == "bk2" || ext == "ogg" || ext == "srt";
}

bool is_film_path(std::string_view path, std::string_view id) {
    const auto a = path.find('/');
    if (a == std::string_view::npos || path.substr(0, a) != "cvh") return false;
    const auto b = path.find('/', a + 1);
    if (b == std::string_view::npos || path.substr(a + 1, b - a - 1) != id) return false;
    const auto name = path.substr(b + 1);
    return name.find('/') == std::string_view::npos && is_film_file_name(name);
}

bool ends_with_larger(const LauncherError& e) {
    const auto* m = std::get_if<err::Message>(&e);
    return m && m->text.ends_with(" is larger than expected");
}

}  // namespace

LauncherError films_refused(std::string_view text) { return err::Message{fmt::format("video list refused: {}", text)}; }

bool is_safe_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

Status validate_films_index(const std::vector<Film>& films) {
    std::unordered_set<std::string_view> ids, paths;
    std::uint64_t total = 0;
    for (const auto& film : films) {
        if (!is_safe_name(film.id) || film.id.find('.') != std::string::npos || !ids.insert(film.id).second)
            return fail(films_refused(fmt::format("bad or repeated film id {}", escaped_literal(film.id))));
        if (film.files.empty()) return fail(films_refused(fmt::format("{} lists no files", film.id)));
        for (const auto& file : film.files) {
            if (!is_film_path(file.path, film.id) || !paths.insert(file.path).second)
                return fail(films_refused(fmt::format("bad or repeated path {}", escaped_literal(file.path))));
            if (!is_lower_hex64(file.sha256) || file.size < 1 || file.size > kMaxFilmFileBytes)
                return fail(films_refused(fmt::format("{} has an impossible hash or size", file.path)));
            total += file.size;  // at most 4 GiB each: a sum of 64-bit sizes that cannot wrap in practice
        }
    }
    if (total > kMaxFilmsBytes) return fail(films_refused("the films add up to more than any real library"));
    return {};
}

std::filesystem::path film_file_path(const std::filesystem::path& root, std::string_view path) {
    std::filesystem::path out = root;
    for (std::size_t start = 0;;) {
        const auto cut = path.find('/', start);
        out /= std::string(path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos) return out;
        start = cut + 1;
    }
}

std::string update_server_base_url(const Context& ctx) { return payload::url_base(payload::default_manifest_url(ctx)); }

std::filesystem::path films_guard_path(const Folders& folders) { return folders.security() / "films-seq.json"; }

Result<FilmsIndex> read_films_index(std::string_view payload) {
    auto index = json::parse<FilmsIndex>(payload);
    if (!index) return fail(error_from_json(index.error()));
    if (index->v != 1) return fail(films_refused(fmt::format("unknown index version {}", index->v)));
    CVH_TRY(validate_films_index(index->films));
    return std::move(*index);
}

Result<std::vector<Film>> sync_films_index(const Context& ctx) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ctx.clock->wall_now().time_since_epoch()).count();
    const std::string url = fmt::format("{}/films/index.json?t={}", update_server_base_url(ctx), secs < 0 ? 0 : secs);
    payload::HttpRequest request = payload::download_request(ctx, url);
    payload::no_cache_header(request);
    auto response = payload::shared_download_client().fetch(request, kFilmsIndexMaxBytes);
    if (!response) {
        if (ends_with_larger(response.error())) return fail(films_refused("the index is larger than any real one"));
        return fail(std::move(response.error()));
    }
    if (response->head.status == 404) return std::vector<Film>{};
    if (response->head.status < 200 || response->head.status > 299)
        return fail(err::HttpStatus{url, response->head.status});
    const auto& body = response->body;
    const auto payload_bytes = CVH_TRY(verify_signed_index(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), ctx.deployment.manifest_key_hex,
        ctx.deployment.films_prefix));
    // Validated before the guard: a refused index never advances it.
    auto index = CVH_TRY(read_films_index(
        std::string_view(reinterpret_cast<const char*>(payload_bytes.data()), payload_bytes.size())));
    CVH_TRY(check_seq_guard(films_guard_path(ctx.folders), index.seq, films_refused));
    return std::move(index.films);
}

}  // namespace cvh::content
