/*
 * Turns sizes and times into message text, and reads whole numbers out of text and JSON. The
 * parsers share parse_u64_digits, which refuses an empty, non-digit or overflowing input instead
 * of giving a partial value. The letter comparisons and lowering go through one ASCII-only helper
 * that ignores the locale, so the bytes of multi-byte UTF-8 letters pass unchanged.
 */
#include "core/text.hpp"

#include "core/paths.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

namespace cvh {

// Day 0 gives z 719468, era 4, doe 135080, yoe 369 and doy 306, then mp 10 and d 1, which is month
// 1 of 1970.
CivilDate civil_from_days(std::int64_t days) {
    // Howard Hinnant's days_from_civil inverse: eras of 400 years (146097 days), with the
    // internal year starting in March.
    const std::int64_t z = days + 719468;
    // Division truncates toward zero, so negative values are shifted first to round down: z = -1
    // gives era -1 and doe 146096, which keeps doe from going negative.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;                                  // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                       // [0, 11]
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;               // [1, 31]
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;                  // [1, 12]
    // The internal year begins in March, so its January and February belong to the next calendar
    // year.
    return CivilDate{m <= 2 ? y + 1 : y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::string format_megabytes(std::uint64_t bytes) {
    const double mb = static_cast<double>(bytes) * (1.0 / 1048576.0);
    if (mb >= 1024.0) return fmt::format("{:.1f} GB", mb * (1.0 / 1024.0));
    return fmt::format("{:.1f} MB", mb);
}

std::string format_size_mb(std::uint64_t bytes) {
    if (bytes < 1073741824ULL) {
        // Rounds up, so a single byte reads as 1 MB and only zero reads as 0 MB.
        const std::uint64_t mb = bytes / 1048576 + (bytes % 1048576 != 0 ? 1 : 0);
        return fmt::format("{} MB", mb);
    }
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) * (1.0 / 1073741824.0));
}

std::string format_utc_time(std::optional<std::uint64_t> unix_seconds) {
    if (!unix_seconds) return "an unknown date";
    const std::uint64_t s = *unix_seconds;
    // 1700000000 is day 19675 with 80000 seconds left over, which gives 22:13.
    const CivilDate date = civil_from_days(static_cast<std::int64_t>(s / 86400));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", date.year, date.month, date.day, (s % 86400) / 3600,
                       (s % 3600) / 60);
}

namespace {

std::optional<std::uint64_t> parse_u64_digits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(ch - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v at
        // 1844674407370955161 a final 5 still fits, as it makes UINT64_MAX, and a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::uint64_t json_u64_text(const nlohmann::ordered_json* value) {
    if (value == nullptr) return 0;
    // Must come before the integer test, which is also true for unsigned numbers: a value above
    // INT64_MAX read as signed would turn negative and end as 0.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        return v >= 0 ? static_cast<std::uint64_t>(v) : 0;
    }
    if (value->is_string()) {
        return parse_u64_decimal(trim_unicode_space(value->get_ref<const std::string&>())).value_or(0);
    }
    return 0;
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_u64_digits(text);
}

// Takes the first marker that is followed, after at most two separators, by a number that fits:
// "CVHPATCH #42" gives 42. A marker without digits, or with a number too large, is passed over and
// the search goes on behind it.
std::optional<std::uint64_t> find_patch_marker_build(std::string_view text) {
    constexpr std::string_view marker = "CVHPATCH";
    constexpr std::string_view separators = " #-:=_";
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(marker, from);
        if (at == std::string_view::npos) return std::nullopt;
        std::size_t pos = at + marker.size();
        // Set before either way of going round again, so each round moves forward and the loop
        // ends.
        from = pos;
        for (int skipped = 0; skipped < 2 && pos < text.size() && separators.find(text[pos]) != std::string_view::npos;
             ++skipped)
            ++pos;
        std::size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == pos) continue;
        if (auto v = parse_u64_digits(text.substr(pos, end - pos))) return v;
    }
}

bool is_all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

namespace {
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
    std::error_code ec;
    // With an error code a missing file answers false instead of throwing, and a folder is turned
    // away before any read.
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    auto text = read_file(file);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace cvh
