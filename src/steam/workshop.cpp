/*
 * Compares the Workshop mods a server requires with what Steam has on this machine. Library
 * folders show what is installed, and Steam's state files add manifests and update times;
 * mod_statuses joins the two for each required entry. read_workshop_state turns the statuses into
 * a report with counts, which the to_json overloads write out. A second group of functions
 * compares the statuses with publication data passed in by the caller and describes the
 * differences as text. The open functions all go through open_in_steam, which checks the address
 * prefix.
 */
#include "steam/workshop.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <set>

#include "core/text.hpp"
#include "steam/folders.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/vdf.hpp"

namespace cvh::steam {

namespace fs = std::filesystem;

namespace {
std::vector<WorkshopMod> workshop_mods(const std::vector<payload::ModEntry>& entries) {
    std::vector<WorkshopMod> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back({e.id, e.name, e.time_updated});
    return out;
}
}  // namespace

WorkshopRequirement workshop_requirement(const payload::Manifest& manifest) {
    return {workshop_mods(manifest.mods), manifest.collection_id, manifest.collection_name,
            workshop_mods(manifest.collection_mods)};
}

std::string steam_item_url(std::string_view id) {
    return fmt::format("{}sharedfiles/filedetails/?id={}", kSteamCommunityPrefix, id);
}

// Keeps the order of the libraries, which matters later: mod_statuses takes the first folder that
// holds a mod.
std::vector<fs::path> workshop_content_dirs(const Folders& folders) {
    std::vector<fs::path> dirs;
    for (const auto& lib : steam_library_dirs(folders)) {
        fs::path dir = lib / "steamapps" / "workshop" / "content" / "108600";
        std::error_code ec;
        if (fs::is_directory(dir, ec)) dirs.push_back(std::move(dir));
    }
    return dirs;
}

// Can be called for several files in turn on the same map. Text without a root object, or with an
// empty one, changes nothing. An id that appears in either section gets a record even when its
// fields are absent, and mod_statuses reads a record without a folder as a download in progress.
void merge_workshop_item_states(std::string_view acf_text, WorkshopItemStates& states) {
    VdfValue tree = parse_vdf(acf_text);
    const VdfObject* root = tree.as_object();
    if (!root || root->empty()) return;
    // The name of the root key is not checked; the first entry is taken as the app's section.
    const VdfValue& app = root->front().second;
    // This section goes first because its manifest is the installed one and must win over the one
    // in the details. With 11 here and 22 as both manifest and latest_manifest in the details, the
    // record ends as 11 against 22, which counts as out of date.
    if (const VdfValue* installed = vdf_find(app, "WorkshopItemsInstalled")) {
        if (const VdfObject* items = installed->as_object()) {
            for (const auto& [id, item] : *items) {
                WorkshopItemState& rec = states[id];
                if (const std::string* m = vdf_find_string(item, "manifest")) rec.manifest = *m;
            }
        }
    }
    if (const VdfValue* details = vdf_find(app, "WorkshopItemDetails")) {
        if (const VdfObject* items = details->as_object()) {
            for (const auto& [id, item] : *items) {
                WorkshopItemState& rec = states[id];
                const std::string* m = vdf_find_string(item, "manifest");
                // Fills a gap only, so a manifest already set by the installed section or by an
                // earlier file stays.
                if (rec.manifest.empty()) rec.manifest = m ? *m : std::string{};
                const std::string* latest = vdf_find_string(item, "latest_manifest");
                rec.latest_manifest = latest ? *latest : std::string{};
                const std::string* t = vdf_find_string(item, "timeupdated");
                // A missing or unreadable time becomes 0, which the code below treats as unknown.
                // Unlike the manifest, this field and latest_manifest are overwritten by a later
                // file with the same id.
                rec.time_updated = t ? parse_u64_decimal(*t).value_or(0) : 0;
            }
        }
    }
}

WorkshopItemStates read_workshop_item_states(const Folders& folders) {
    WorkshopItemStates states;
    for (const auto& lib : steam_library_dirs(folders)) {
        // A library whose file is missing, unreadable or not valid UTF-8 is skipped, and the
        // others still count.
        auto text = read_utf8_file(lib / "steamapps" / "workshop" / "appworkshop_108600.acf");
        if (text) merge_workshop_item_states(*text, states);
    }
    return states;
}

// Walks the tree with its own list of pending folders instead of recursion, so deep nesting does
// not use up the call stack. Folders and entries that cannot be read add nothing, so the result
// can be a partial sum, and a missing folder gives 0.
std::uint64_t folder_size(const fs::path& dir) {
    std::uint64_t total = 0;
    std::vector<fs::path> pending{dir};
    while (!pending.empty()) {
        fs::path current = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(current, ec);
        if (ec) continue;
        // Stepped by hand because a range-based for would use the increment that throws on an
        // error.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
#ifdef _WIN32
            // A link (or junction) is not followed, so a cycle cannot occur; it counts as
            // nothing, as Windows gives it no size of its own.
            const auto type = it->symlink_status(ec).type();
            if (ec || type == fs::file_type::symlink) continue;
            if (type == fs::file_type::directory) {
                pending.push_back(it->path());
            } else {
                // On failure file_size returns the largest possible value, so ec has to be checked
                // before the size is added.
                const auto size = it->file_size(ec);
                if (!ec) total += static_cast<std::uint64_t>(size);
            }
#else
            struct stat st {};
            // An entry can vanish between the listing and this call; it is then left out.
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            // lstat never follows a link, so a link to a folder counts its own size and a
            // cycle cannot occur.
            if (S_ISDIR(st.st_mode))
                pending.push_back(it->path());
            else
                total += static_cast<std::uint64_t>(st.st_size);
#endif
        }
    }
    return total;
}

// Returns one status per entry in the same order, which read_workshop_state relies on when it
// pairs them by index. A folder on disk decides whether a mod is installed; the state record alone
// never does.
std::vector<ModStatus> mod_statuses(const std::vector<WorkshopMod>& entries,
                                    const std::vector<fs::path>& content_dirs,
                                    const WorkshopItemStates& states) {
    std::vector<ModStatus> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        ModStatus s;
        s.id = entry.id;
        s.name = entry.name;
        std::optional<fs::path> folder;
        // Only a Workshop id of digits is ever used as a folder name.
        if (is_all_digits(entry.id)) {
            for (const auto& dir : content_dirs) {
                std::error_code ec;
                if (fs::is_directory(dir / entry.id, ec)) {
                    folder = dir / entry.id;
                    break;
                }
            }
        }
        auto rec_it = states.find(entry.id);
        const WorkshopItemState* rec = rec_it == states.end() ? nullptr : &rec_it->second;
        s.installed = folder.has_value();
        if (s.installed) {
            if (rec) {
                // Both manifests must be known, so an absent one does not make the mod look
                // outdated.
                s.out_of_date = !rec->manifest.empty() && !rec->latest_manifest.empty() &&
                                rec->manifest != rec->latest_manifest;
                if (entry.time_updated) {
                    std::uint64_t server = *entry.time_updated;
                    std::uint64_t local = rec->time_updated;
                    // The times are unsigned, so server is first checked to exceed the window
                    // before the subtraction, which would otherwise wrap around. With a server
                    // time of 10000 and the window of 1800, a local time of 8199 is behind and
                    // 8200 is not.
                    s.behind_server = local != 0 && server > kWorkshopTimeWindow && local < server - kWorkshopTimeWindow;
                    // The same window on the other side: against 10000, a local time of 11801 is
                    // ahead and 11800 is not. Testing local > server first keeps the difference
                    // from wrapping.
                    s.ahead_of_server = server != 0 && local != 0 && local > server &&
                                        local - server > kWorkshopTimeWindow;
                }
            }
            // Reads the whole mod folder on disk, which makes this the slow part for large mods.
            s.size_bytes = folder_size(*folder);
        } else {
            // Steam has a record of the item but there is no folder yet. With neither, the mod
            // counts as missing.
            s.downloading = rec != nullptr;
        }
        // An unknown time stays empty, so it becomes null in the JSON and mod_time_differs passes
        // over the mod.
        if (rec && rec->time_updated != 0) s.time_updated = rec->time_updated;
        out.push_back(std::move(s));
    }
    return out;
}

namespace {
// Adds the flags as 0 or 1. The subtraction for missing cannot go below zero as long as no status
// is both installed and downloading, which mod_statuses ensures: 5 mods with 3 installed and 1
// downloading leave 1 missing.
ModCounts count(const std::vector<ModStatus>& statuses) {
    ModCounts c;
    c.total = statuses.size();
    for (const auto& s : statuses) {
        c.installed += s.installed;
        c.downloading += s.downloading;
        c.out_of_date += s.out_of_date;
        c.behind_server += s.behind_server;
        c.ahead_of_server += s.ahead_of_server;
    }
    c.missing = c.total - c.installed - c.downloading;
    return c;
}

void put_counts(nlohmann::ordered_json& j, const ModCounts& c) {
    j["total"] = c.total;
    j["installed"] = c.installed;
    j["downloading"] = c.downloading;
    j["missing"] = c.missing;
    j["outOfDate"] = c.out_of_date;
    j["behindServer"] = c.behind_server;
    j["aheadOfServer"] = c.ahead_of_server;
}
}  // namespace

ModRequirement summarize_requirement(std::string kind, std::string id, std::string name,
                                     const std::vector<ModStatus>& statuses, bool verified) {
    ModRequirement r;
    r.kind = std::move(kind);
    // Has to come before the next line, which moves id away.
    r.url = steam_item_url(id);
    r.id = std::move(id);
    r.name = std::move(name);
    r.counts = count(statuses);
    r.verified = verified;
    for (const auto& s : statuses) {
        // Only the list of names is cut at 6; counts.missing still has the full number.
        if (r.missing_names.size() == 6) break;
        if (!s.installed && !s.downloading) r.missing_names.push_back(s.name);
    }
    return r;
}

// Builds one requirement for the collection, if an id is set, and one for each single mod. The
// libraries and state files are read once and shared by both lists.
WorkshopReport read_workshop_state(const Folders& folders, const WorkshopRequirement& req) {
    auto dirs = workshop_content_dirs(folders);
    auto states = read_workshop_item_states(folders);
    auto collection = mod_statuses(req.collection_mods, dirs, states);
    auto required = mod_statuses(req.mods, dirs, states);
    WorkshopReport report;
    // The collection is marked verified only when the manifest also lists its mods; without that
    // list its counts are all 0 and say nothing about what is installed.
    if (!req.collection_id.empty()) {
        report.requirements.push_back(summarize_requirement(
            "collection", req.collection_id,
            req.collection_name.empty() ? "Server mod collection" : req.collection_name, collection,
            !req.collection_mods.empty()));
        report.collection_url = steam_item_url(req.collection_id);
    }
    // Each mod is summarized from a list holding just its own status, so its counts have a total
    // of 1.
    for (std::size_t i = 0; i < req.mods.size(); ++i)
        report.requirements.push_back(
            summarize_requirement("item", req.mods[i].id, req.mods[i].name, {required[i]}, true));
    // Moves the collection statuses out, so this must stay after the summary above that reads
    // them.
    report.mods = std::move(collection);
    report.mods.insert(report.mods.end(), required.begin(), required.end());
    report.counts = count(report.mods);
    return report;
}

nlohmann::ordered_json to_json(const ModStatus& s) {
    nlohmann::ordered_json j;
    j["id"] = s.id;
    j["name"] = s.name;
    j["installed"] = s.installed;
    j["downloading"] = s.downloading;
    j["outOfDate"] = s.out_of_date;
    j["behindServer"] = s.behind_server;
    j["aheadOfServer"] = s.ahead_of_server;
    // Both branches are wrapped in the JSON type because the conditional operator needs a common
    // type for a number and null.
    j["timeUpdated"] = s.time_updated ? nlohmann::ordered_json(*s.time_updated) : nlohmann::ordered_json(nullptr);
    j["sizeBytes"] = s.size_bytes;
    return j;
}

nlohmann::ordered_json to_json(const ModRequirement& r) {
    nlohmann::ordered_json j;
    j["kind"] = r.kind;
    j["id"] = r.id;
    j["name"] = r.name;
    j["url"] = r.url;
    put_counts(j, r.counts);
    j["verified"] = r.verified;
    j["missingNames"] = r.missing_names;
    return j;
}

nlohmann::ordered_json to_json(const WorkshopReport& r) {
    nlohmann::ordered_json j;
    put_counts(j, r.counts);
    j["collectionUrl"] = r.collection_url ? nlohmann::ordered_json(*r.collection_url) : nlohmann::ordered_json(nullptr);
    j["requirements"] = nlohmann::ordered_json::array();
    for (const auto& q : r.requirements) j["requirements"].push_back(to_json(q));
    j["mods"] = nlohmann::ordered_json::array();
    for (const auto& m : r.mods) j["mods"].push_back(to_json(m));
    return j;
}

Status open_in_steam(const Context& ctx, std::string_view url) {
    // The prefix ends in a slash, so a longer host name that merely starts the same way does not
    // match.
    if (url.size() < kSteamCommunityPrefix.size() || url.substr(0, kSteamCommunityPrefix.size()) != kSteamCommunityPrefix)
        return fail(user_message_error("refusing to open a non-Steam URL"));
    auto opened = ctx.platform->open_uri(fmt::format("steam://openurl/{}", url));
    if (!opened) return fail(user_message_error(fmt::format("could not open Steam: {}", launch_error_text(opened.error()))));
    return {};
}

Status open_workshop_item(const Context& ctx, std::string_view id) {
    if (!is_all_digits(id)) return fail(user_message_error("refusing to open a non-Steam URL"));
    return open_in_steam(ctx, steam_item_url(id));
}

Status open_workshop_collection(const Context& ctx, const WorkshopRequirement& requirement) {
    if (requirement.collection_id.empty())
        return fail(user_message_error("No Workshop collection is set for this server yet."));
    return open_in_steam(ctx, steam_item_url(requirement.collection_id));
}

ModTimeFinding make_mod_time_finding(const ModStatus& mod, std::uint64_t other_time, std::uint64_t size) {
    return ModTimeFinding{mod.time_updated, mod.id, mod.name, other_time, size};
}

// Finds a mod published more than the grace period after base. With a base of 1000 and 60 seconds
// of grace, 1060 gives nothing and 1061 gives a finding. The mod's own local time plays no part in
// the decision and is just carried along.
std::optional<ModTimeFinding> mod_time_newer(const SteamItemInfoMap& info, std::uint64_t base, const ModStatus& mod) {
    auto it = info.find(mod.id);
    if (it == info.end()) return std::nullopt;
    // Compared without forming base + grace, which could overflow.
    if (it->second.time_updated <= base || it->second.time_updated - base <= kServerLoadGrace) return std::nullopt;
    return make_mod_time_finding(mod, it->second.time_updated, it->second.file_size);
}

// Here any difference counts, older or newer, with no grace period. A mod that Steam's data does
// not list, or whose own time is unknown, gives nothing.
std::optional<ModTimeFinding> mod_time_differs(const SteamItemInfoMap& info, const ModStatus& mod) {
    auto it = info.find(mod.id);
    if (it == info.end() || !mod.time_updated || *mod.time_updated == it->second.time_updated) return std::nullopt;
    return make_mod_time_finding(mod, it->second.time_updated, it->second.file_size);
}

std::vector<ModTimeFinding> find_mods_newer_than_server(const std::vector<ModStatus>& mods,
                                                        const SteamItemInfoMap& info, std::uint64_t load_time) {
    std::vector<ModTimeFinding> out;
    std::set<std::string> seen;
    for (const auto& m : mods) {
        // The report's list can hold an id twice, once from the collection and once from the
        // required mods; the first one is used. Mods that are not installed are checked as well.
        if (!seen.insert(m.id).second) continue;
        if (auto f = mod_time_newer(info, load_time, m)) out.push_back(std::move(*f));
    }
    return out;
}

std::vector<ModTimeFinding> find_mods_behind_steam(const std::vector<ModStatus>& mods, const SteamItemInfoMap& info) {
    std::vector<ModTimeFinding> out;
    std::set<std::string> seen;
    for (const auto& m : mods) {
        // Tested before the id is noted as seen, so an entry that is not installed does not hide a
        // later installed one with the same id.
        if (!m.installed) continue;
        if (!seen.insert(m.id).second) continue;
        if (auto f = mod_time_differs(info, m)) out.push_back(std::move(*f));
    }
    return out;
}

std::string describe_updated_mods(const std::vector<ModTimeFinding>& findings) {
    std::string out;
    for (const auto& f : findings) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} (updated {}, {})", f.name, format_utc_time(f.other_time), format_size_mb(f.size));
    }
    return out;
}

// Names at most three mods and sums up the others: five findings give three names and "and 2
// more".
std::string describe_mod_list(const std::vector<ModTimeFinding>& findings) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < findings.size() && i < 3; ++i)
        parts.push_back(fmt::format("{} ({})", findings[i].name, format_size_mb(findings[i].size)));
    if (findings.size() > 3) parts.push_back(fmt::format("and {} more", findings.size() - 3));
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    // Mod names may contain line breaks; removing them from the finished text keeps it on one
    // line.
    std::erase_if(out, [](char c) { return c == '\n' || c == '\r'; });
    return out;
}

}  // namespace cvh::steam
