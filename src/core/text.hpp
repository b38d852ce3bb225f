#pragma once
// Number and date texts for the player's messages, and numbers read from outside texts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cvh {

std::string format_megabytes(std::uint64_t bytes);   // "1.5 MB", "2.0 GB"
std::string format_size_mb(std::uint64_t bytes);     // "3 MB", "1.5 GB"
std::string format_utc_time(std::optional<std::uint64_t> unix_seconds);  // "2023-11-14 22:13 UTC"
std::uint64_t json_u64_text(const nlohmann::ordered_json* value);        // null pointer: member absent
std::optional<std::uint64_t> find_patch_marker_build(std::string_view text);
// An optional leading '+', then one or more ASCII digits, nothing else, no overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// The proleptic Gregorian date `days` after 1970-01-01 (days-to-civil on 400-year eras).
struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1-12
    unsigned day = 1;    // 1-31
    bool operator==(const CivilDate&) const = default;
};
CivilDate civil_from_days(std::int64_t days);

// Non-empty and made only of ASCII digits.
bool is_all_digits(std::string_view text);

// Equal when compared letter by letter with ASCII case ignored (other bytes exact).
bool ascii_iequals(std::string_view a, std::string_view b);
// `text` begins with `prefix`, ASCII case ignored.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
// ASCII letters lowered, other bytes unchanged.
std::string ascii_lower(std::string_view text);

// A file's whole text when it can be read and is valid UTF-8; nothing otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& file);

}  // namespace cvh
