#pragma once
// The signed server manifest and its records, read with the strict record rules: exact
// keys, unknown keys skipped, a repeated key refused, object or array form, fixed-width
// unsigned integers.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace cvh::payload {

struct ServerInfo {
    std::string host;
    std::uint16_t connect_port = 0;
    std::uint16_t query_port = 0;
    std::string name;
    bool operator==(const ServerInfo&) const = default;
};

struct Links {
    std::string discord;
    std::string website;
    std::string tiktok;
    std::string youtube;
    bool operator==(const Links&) const = default;
};

struct ModEntry {
    std::string id;
    std::string name;
    std::optional<std::uint64_t> time_updated;
    bool operator==(const ModEntry&) const = default;
};

struct PayloadFile {
    std::string path;    // relative to the payload folder, '/' separated
    std::string sha256;  // 64 lower-case hex digits
    std::uint64_t size = 0;
    bool operator==(const PayloadFile&) const = default;
};

struct Manifest {
    std::uint32_t schema = 0;
    std::uint64_t build = 0;
    std::string built_against_jar_sha256;
    std::uint32_t class_release_target = 0;
    ServerInfo server;
    std::uint64_t required_server_build = 0;
    std::vector<PayloadFile> files;
    std::vector<PayloadFile> server_files;
    std::vector<ModEntry> mods;
    std::string collection_id;
    std::string collection_name;
    std::vector<ModEntry> collection_mods;
    std::string news_url;
    Links links;
    std::map<std::string, std::string> performance_profile;  // keys in byte order
    bool operator==(const Manifest&) const = default;
};

// Field order and keys of each record, for the strict reader (found by argument-dependent
// lookup; the films index reads its files as PayloadFile records too).
inline auto json_record(std::type_identity<ServerInfo>) {
    return json::record<ServerInfo>("ServerInfo", json::required("host", &ServerInfo::host),
                                    json::required("connectPort", &ServerInfo::connect_port),
                                    json::required("queryPort", &ServerInfo::query_port),
                                    json::required("name", &ServerInfo::name));
}
inline auto json_record(std::type_identity<Links>) {
    return json::record<Links>("Links", json::optional("discord", &Links::discord),
                               json::optional("website", &Links::website), json::optional("tiktok", &Links::tiktok),
                               json::optional("youtube", &Links::youtube));
}
inline auto json_record(std::type_identity<ModEntry>) {
    return json::record<ModEntry>("ModEntry", json::required("id", &ModEntry::id),
                                  json::required("name", &ModEntry::name),
                                  json::optional("timeUpdated", &ModEntry::time_updated));
}
inline auto json_record(std::type_identity<PayloadFile>) {
    return json::record<PayloadFile>("PayloadFile", json::required("path", &PayloadFile::path),
                                     json::required("sha256", &PayloadFile::sha256),
                                     json::required("size", &PayloadFile::size));
}
inline auto json_record(std::type_identity<Manifest>) {
    return json::record<Manifest>(
        "Manifest", json::required("schema", &Manifest::schema), json::required("build", &Manifest::build),
        json::required("builtAgainstJarSha256", &Manifest::built_against_jar_sha256),
        json::required("classReleaseTarget", &Manifest::class_release_target),
        json::required("server", &Manifest::server),
        json::required("requiredServerBuild", &Manifest::required_server_build),
        json::required("files", &Manifest::files), json::optional("serverFiles", &Manifest::server_files),
        json::optional("mods", &Manifest::mods), json::optional("collectionId", &Manifest::collection_id),
        json::optional("collectionName", &Manifest::collection_name),
        json::optional("collectionMods", &Manifest::collection_mods),
        json::optional("newsUrl", &Manifest::news_url), json::optional("links", &Manifest::links),
        json::optional("performanceProfile", &Manifest::performance_profile));
}

// Readers of the nested values at the reader's position.
JsonResult<ServerInfo> deserialize_server_info(json::Reader& r);
JsonResult<Links> deserialize_links(json::Reader& r);
JsonResult<std::vector<ModEntry>> deserialize_mod_entry(json::Reader& r);         // a list
JsonResult<std::vector<PayloadFile>> deserialize_payload_file(json::Reader& r);   // a list

// Reads the whole manifest: one JSON value and nothing after it but white space. Fails
// with `Message` "manifest.json is not valid JSON: {} at line {} column {}".
Result<Manifest> parse_manifest(std::span<const std::uint8_t> bytes);

}  // namespace cvh::payload
