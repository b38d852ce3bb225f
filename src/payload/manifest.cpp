/*
 * Turns raw manifest bytes into a Manifest through the strict JSON reader, whose field rules come
 * from the json_record overloads in the header.
 */
#include "payload/manifest.hpp"

#include <string_view>

namespace cvh::payload {

JsonResult<ServerInfo> deserialize_server_info(json::Reader& r) { return json::read<ServerInfo>(r); }
JsonResult<Links> deserialize_links(json::Reader& r) { return json::read<Links>(r); }
JsonResult<std::vector<ModEntry>> deserialize_mod_entry(json::Reader& r) { return json::read<std::vector<ModEntry>>(r); }
JsonResult<std::vector<PayloadFile>> deserialize_payload_file(json::Reader& r) {
    return json::read<std::vector<PayloadFile>>(r);
}

Result<Manifest> parse_manifest(std::span<const std::uint8_t> bytes) {
    // A view, not a copy: the caller's bytes must stay alive until the parse returns.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto m = json::parse<Manifest>(text);
    // The reader's error names the manifest, not the game's launch configuration.
    if (!m) return fail(error_from_json_file("manifest.json", m.error()));
    // *m is an lvalue, so without the move the whole manifest would be copied.
    return std::move(*m);
}

}  // namespace cvh::payload
