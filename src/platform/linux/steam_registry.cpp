// Steam for Linux keeps the values that Windows Steam writes to the registry in a
// KeyValues file, ~/.steam/registry.vdf, rooted at "Registry" with "HKCU" and "HKLM"
// blocks. Every value there is text; DWORDs are written in decimal.
#include "platform/steam_registry.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/vdf.hpp"

namespace cvh::platform {

// An opened key is one block inside a parsed tree. `node` points into the tree that `root` owns,
// so the two must be set together.
struct RegistryKey::Impl {
    std::shared_ptr<const VdfValue> root;  // keeps `node` alive
    const VdfValue* node = nullptr;
};

RegistryKey::RegistryKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;

// Parses the file anew on each call, so a key keeps showing the values from when it was opened. An
// unset path, an unreadable file and a missing block all give the same error.
std::expected<RegistryKey, int> open_registry_key(const Folders& folders, RegistryRoot root,
                                                  std::string_view subkey) {
    const auto& file = folders.steam_registry;
    if (!file) return std::unexpected(kErrorFileNotFound);
    auto text = read_utf8_file(*file);
    if (!text) return std::unexpected(kErrorFileNotFound);
    auto tree = std::make_shared<const VdfValue>(parse_vdf(*text));
    const VdfValue* node = vdf_find(*tree, "Registry");
    if (node) node = vdf_find(*node, root == RegistryRoot::CurrentUser ? "HKCU" : "HKLM");
    // Goes down one part at a time: "Software\Valve" finds Software, then Valve inside it. Empty
    // parts from doubled or trailing backslashes are skipped, and an empty subkey stays at the
    // HKCU or HKLM block.
    while (node && !subkey.empty()) {
        auto sep = subkey.find('\\');
        std::string_view part = subkey.substr(0, sep);
        if (!part.empty()) node = vdf_find(*node, part);
        subkey = sep == std::string_view::npos ? std::string_view{} : subkey.substr(sep + 1);
    }
    // A path that ends at a text value is not a key, so it counts as not found.
    if (!node || !node->is_object()) return std::unexpected(kErrorFileNotFound);
    auto impl = std::make_shared<RegistryKey::Impl>();
    impl->root = tree;
    impl->node = node;
    return RegistryKey(std::move(impl));
}

std::expected<RegistryValue, int> read_registry_value(const RegistryKey& key, std::string_view name) {
    const std::string* text = vdf_find_string(*key.impl().node, name);
    if (!text) return std::unexpected(kErrorFileNotFound);
    // Presented as Windows would: REG_SZ, UTF-16LE with its terminating NUL.
    RegistryValue v;
    v.type = kRegSz;
    std::u32string chars = decode_utf8(*text);
    // Writes the low byte first, the order that decode_registry_string reads back.
    auto put = [&](char16_t u) {
        v.bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        v.bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (char32_t c : chars) {
        // Characters past U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
        // give D83D and lower ten bits DE00.
        if (c >= 0x10000) {
            char32_t x = c - 0x10000;
            put(static_cast<char16_t>(0xD800 + (x >> 10)));
            put(static_cast<char16_t>(0xDC00 + (x & 0x3FF)));
        } else {
            put(static_cast<char16_t>(c));
        }
    }
    put(0);
    return check_registry_type(std::move(v));
}

std::optional<std::uint32_t> read_registry_dword(const RegistryKey& key, std::string_view name) {
    const std::string* text = vdf_find_string(*key.impl().node, name);
    if (!text) return std::nullopt;
    auto n = parse_u64_decimal(*text);
    // Refused rather than cut to 32 bits, where 4294967296 would turn into 0.
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

}  // namespace cvh::platform
