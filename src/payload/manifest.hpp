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

// Reads the whole manifest: one JSON value and nothing after it but white space. Fails
// with error_from_json of the reader's error ("{} at line {} column {}").
Result<Manifest> parse_manifest(std::span<const std::uint8_t> bytes);

}  // namespace cvh::payload
