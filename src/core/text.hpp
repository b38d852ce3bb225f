#pragma once
// Number and date texts for the player's messages, and numbers read from outside texts.

#include <cstdint>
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

}  // namespace cvh
