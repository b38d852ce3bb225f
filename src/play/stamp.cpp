#include "play/stamp.hpp"

namespace cvh::play {

std::filesystem::path stamp_file_path(const Folders& folders) { return folders.runtime() / "stamp.json"; }

std::optional<PatchStamp> read_patch_stamp(const Folders& folders) {
    auto bytes = read_file(stamp_file_path(folders));
    if (!bytes) return std::nullopt;
    // nlohmann would skip a byte-order mark; the payload never writes one, so a file
    // that starts with it is not a stamp.
    if (bytes->starts_with("\xEF\xBB\xBF")) return std::nullopt;
    auto value = nlohmann::ordered_json::parse(*bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto build = value.find("build");
    if (build == value.end() || !build->is_string()) return std::nullopt;
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end()) return std::nullopt;
        return it->is_string() ? it->get<std::string>() : std::string{};
    };
    auto first_class = text_of("firstClass");
    auto origin = text_of("origin");
    auto classpath = text_of("classpath");
    if (!first_class || !origin || !classpath) return std::nullopt;
    return PatchStamp{build->get<std::string>(), *first_class, *origin, *classpath};
}

nlohmann::ordered_json serialize_patch_stamp(const std::optional<PatchStamp>& stamp) {
    if (!stamp) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["build"] = stamp->build;
    out["firstClass"] = stamp->first_class;
    out["origin"] = stamp->origin;
    out["classpath"] = stamp->classpath;
    return out;
}

}  // namespace cvh::play
