#pragma once
// The server's required Workshop mods against what Steam has on this machine, the mods
// report of the page, the session checks against Steam's publication times, and
// opening Workshop pages in the Steam client.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "payload/manifest.hpp"
#include "core/context.hpp"

namespace cvh::steam {

inline constexpr std::uint64_t kWorkshopTimeWindow = 1800;  // seconds
inline constexpr std::uint64_t kServerLoadGrace = 60;       // seconds
inline constexpr std::string_view kSteamCommunityPrefix = "https://steamcommunity.com/";

// One required mod as the manifest lists it.
struct WorkshopMod {
    std::string id;
    std::string name;
    std::optional<std::uint64_t> time_updated;  // the server's copy, Unix seconds
};

// The manifest's Workshop requirement.
struct WorkshopRequirement {
    std::vector<WorkshopMod> mods;
    std::string collection_id;
    std::string collection_name;
    std::vector<WorkshopMod> collection_mods;
};

WorkshopRequirement workshop_requirement(const payload::Manifest& manifest);

struct WorkshopItemState {
    std::string manifest;
    std::string latest_manifest;
    std::uint64_t time_updated = 0;
};
using WorkshopItemStates = std::map<std::string, WorkshopItemState>;

struct ModStatus {
    std::string id;
    std::string name;
    bool installed = false;
    bool downloading = false;
    bool out_of_date = false;
    bool behind_server = false;
    bool ahead_of_server = false;
    std::optional<std::uint64_t> time_updated;  // Steam's, null when unknown or 0
    std::uint64_t size_bytes = 0;
};

struct ModCounts {
    std::uint64_t total = 0, installed = 0, downloading = 0, missing = 0, out_of_date = 0,
                  behind_server = 0, ahead_of_server = 0;
};

struct ModRequirement {
    std::string kind;  // "collection" or "item"
    std::string id;
    std::string name;
    std::string url;
    ModCounts counts;
    bool verified = false;
    std::vector<std::string> missing_names;  // at most 6
};

struct WorkshopReport {
    ModCounts counts;  // each mod once, though both lists may name it
    std::optional<std::string> collection_url;
    std::vector<ModRequirement> requirements;
    std::vector<ModStatus> mods;  // collection statuses first, then the required mods; an id may come twice
};

// The Steam community page of an item or collection.
std::string steam_item_url(std::string_view id);

// <library>/steamapps/workshop/content/108600 of every Steam library that has one.
std::vector<std::filesystem::path> workshop_content_dirs(const Folders& folders);
// Merged appworkshop_108600.acf records of every library.
WorkshopItemStates read_workshop_item_states(const Folders& folders);
// Merges one state file's text into `states`.
void merge_workshop_item_states(std::string_view acf_text, WorkshopItemStates& states);

std::vector<ModStatus> mod_statuses(const std::vector<WorkshopMod>& entries,
                                    const std::vector<std::filesystem::path>& content_dirs,
                                    const WorkshopItemStates& states);
ModRequirement summarize_requirement(std::string kind, std::string id, std::string name,
                                     const std::vector<ModStatus>& statuses, bool verified);
WorkshopReport read_workshop_state(const Folders& folders, const WorkshopRequirement& requirement);
// Sizes as listed; folders entered, links never followed. Never fails.
std::uint64_t folder_size(const std::filesystem::path& dir);

nlohmann::ordered_json to_json(const ModStatus& s);
nlohmann::ordered_json to_json(const ModRequirement& r);
nlohmann::ordered_json to_json(const WorkshopReport& r);

// Opens a steamcommunity.com page in the Steam client ("steam://openurl/...").
Status open_in_steam(const Context& ctx, std::string_view url);
// Only a Workshop id of digits is opened.
Status open_workshop_item(const Context& ctx, std::string_view id);
Status open_workshop_collection(const Context& ctx, const WorkshopRequirement& requirement);

// Session checks against Steam's current publication data.
struct SteamItemInfo {
    std::uint64_t time_updated = 0;
    std::uint64_t file_size = 0;
};
using SteamItemInfoMap = std::map<std::string, SteamItemInfo>;

struct ModTimeFinding {
    std::optional<std::uint64_t> own_time;
    std::string id;
    std::string name;
    std::uint64_t other_time = 0;
    std::uint64_t size = 0;
    bool operator==(const ModTimeFinding&) const = default;
};

ModTimeFinding make_mod_time_finding(const ModStatus& mod, std::uint64_t other_time, std::uint64_t size);
std::optional<ModTimeFinding> mod_time_newer(const SteamItemInfoMap& info, std::uint64_t base,
                                             const ModStatus& mod);
std::optional<ModTimeFinding> mod_time_differs(const SteamItemInfoMap& info, const ModStatus& mod);
std::vector<ModTimeFinding> find_mods_newer_than_server(const std::vector<ModStatus>& mods,
                                                        const SteamItemInfoMap& info,
                                                        std::uint64_t server_load_time);
std::vector<ModTimeFinding> find_mods_behind_steam(const std::vector<ModStatus>& mods,
                                                   const SteamItemInfoMap& info);
std::string describe_updated_mods(const std::vector<ModTimeFinding>& findings);
std::string describe_mod_list(const std::vector<ModTimeFinding>& findings);

}  // namespace cvh::steam
