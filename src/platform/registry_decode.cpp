/*
 * Turns raw registry values into UTF-8 text or 32-bit numbers. For text, read_registry_string
 * fetches the value and hands it to decode_registry_string; a failed read keeps its own error
 * code, and a type that is not text gives kErrorBadFileType. Numbers are decoded from a value the
 * caller already holds.
 */
#include "platform/steam_registry.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cvh::platform {

// Lets a value through unchanged unless its type number lies above kRegQword.
std::expected<RegistryValue, int> check_registry_type(RegistryValue value) {
    if (value.type > kRegQword) return std::unexpected(kErrorBadFileType);
    return value;
}

std::expected<std::string, int> decode_registry_string(const RegistryValue& value) {
    if (value.type != kRegSz && value.type != kRegExpandSz && value.type != kRegMultiSz)
        return std::unexpected(kErrorBadFileType);
    std::u32string chars;
    // An odd byte at the end is no full unit and is dropped.
    std::size_t units = value.bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        return static_cast<char16_t>(value.bytes[2 * i] | (value.bytes[2 * i + 1] << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units) {
                char16_t low = unit(i + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which
                    // is U+1F600.
                    chars.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
                    ++i;
                    continue;
                }
            }
            // A high half without its low half becomes the replacement character, and the next
            // unit is then read on its own.
            chars.push_back(U'\uFFFD');
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            chars.push_back(U'\uFFFD');
        } else {
            chars.push_back(u);
        }
    }
    while (!chars.empty() && chars.back() == 0) chars.pop_back();
    // Runs after the closing NULs are trimmed, so only separators become line breaks: "a", NUL,
    // "b", NUL, NUL gives two lines.
    if (value.type == kRegMultiSz)
        for (char32_t& c : chars)
            if (c == 0) c = U'\n';
    return encode_utf8(chars);
}

// The same on every system: its read_registry_value, then the decoder.
std::expected<std::string, int> read_registry_string(const RegistryKey& key, std::string_view name) {
    auto v = read_registry_value(key, name);
    if (!v) return std::unexpected(v.error());
    return decode_registry_string(*v);
}

std::optional<std::uint32_t> decode_registry_dword(const RegistryValue& value) {
    if (value.bytes.size() != 4) return std::nullopt;
    const auto& b = value.bytes;
    // Bytes 01 02 00 00 read as 0x00000201 here and as 0x01020000 in the big-endian case.
    if (value.type == kRegDword)
        return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    if (value.type == kRegDwordBigEndian)
        return static_cast<std::uint32_t>(b[3]) | (static_cast<std::uint32_t>(b[2]) << 8) |
               (static_cast<std::uint32_t>(b[1]) << 16) | (static_cast<std::uint32_t>(b[0]) << 24);
    return std::nullopt;
}

}  // namespace cvh::platform
