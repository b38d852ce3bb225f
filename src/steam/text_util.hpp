#pragma once
// Small text readers shared by the Steam code: UTF-8 to code points and back, Unicode
// white space, and the unsigned decimal numbers Steam writes into its files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvh::steam {

// Decodes UTF-8; an invalid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Trims Unicode white space off both ends of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// An optional leading '+', then one or more digits, nothing else, no overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);
// Non-empty and made only of ASCII digits.
bool is_all_digits(std::string_view text);

// A file's whole text when it can be read and is valid UTF-8; nothing otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& file);

}  // namespace cvh::steam
