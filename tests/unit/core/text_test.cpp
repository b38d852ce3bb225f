/*
 * Pins the exact output of helpers that turn byte counts and Unix times into words and that read
 * numbers out of JSON values and marker text. Each test walks a table of its own and shares no
 * state with the others. The tables dwell on unit thresholds, rounding ties and the step from the
 * largest 64-bit value to one past it.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace cvh;
using nlohmann::ordered_json;

namespace {

// 1310720 / 1048576 is exactly 1.25 in binary, so such cases are true ties. At the top, 2^64 - 1
// bytes over 2^30 lies just under 17179869184 and rounds up to it.
TEST(TextHelpers, FormatMegabytes) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0.0 MB"},
        {1048576, "1.0 MB"},
        {1572864, "1.5 MB"},
        {1310720, "1.2 MB"},         // 1.25, a tie: to the even digit
        {1835008, "1.8 MB"},         // 1.75, a tie: to the even digit
        {2883584, "2.8 MB"},         // 2.75
        {2359296, "2.2 MB"},         // 2.25
        {104857, "0.1 MB"},
        {1073741823, "1024.0 MB"},   // below the threshold before rounding
        {1073741824, "1.0 GB"},
        {1610612736, "1.5 GB"},
        {UINT64_MAX, "17179869184.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_megabytes(bytes), text) << bytes;
}

// Below 1 GB the count is rounded up to whole megabytes: one byte past 1 MB reads 2 MB, and a
// single byte does not read as 0.
TEST(TextHelpers, FormatSizeMb) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 MB"},
        {1, "1 MB"},
        {1048576, "1 MB"},
        {1048577, "2 MB"},
        {1073741823, "1024 MB"},
        {1073741824, "1.0 GB"},
        {1610612736, "1.5 GB"},
        {1342177280, "1.2 GB"},  // 1.25
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size_mb(bytes), text) << bytes;
}

// Seconds are cut off, not rounded: 951868799, one second before midnight, stays on 29 February.
TEST(TextHelpers, FormatUtcTime) {
    const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
        {0, "1970-01-01 00:00 UTC"},
        {951782400, "2000-02-29 00:00 UTC"},
        {1700000000, "2023-11-14 22:13 UTC"},
        {59, "1970-01-01 00:00 UTC"},
        {951868799, "2000-02-29 23:59 UTC"},
        {4107542400, "2100-03-01 00:00 UTC"},  // 2100 is not a leap year
        {253402300799, "9999-12-31 23:59 UTC"},
        {253402300800, "10000-01-01 00:00 UTC"},
        {std::nullopt, "an unknown date"},
    };
    for (const auto& [secs, text] : cases) EXPECT_EQ(format_utc_time(secs), text);
    EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
    EXPECT_EQ(civil_from_days(0), (CivilDate{1970, 1, 1}));
    // 11016 days times 86400 is 951782400, the leap day in the table above.
    EXPECT_EQ(civil_from_days(11016), (CivilDate{2000, 2, 29}));
}

TEST(TextHelpers, JsonU64Text) {
    struct Case {
        ordered_json value;
        std::uint64_t expected;
    };
    // A string may have spaces around it, Unicode ones too, and one plus sign before its digits. A
    // JSON number counts only as a non-negative integer, so 4.0 and 1e3 give 0. As 0 also stands
    // for bad input, a caller can't tell the two apart.
    const Case cases[] = {
        {42, 42},
        {ordered_json::parse("42"), 42},
        {" 42 ", 42},
        {"\t\n42\u00a0", 42},
        {"\u3000" "42" "\u2003", 42},
        {"+7", 7},
        {"-7", 0},
        {"4.0", 0},
        {ordered_json::parse("4.0"), 0},
        {ordered_json::parse("1e3"), 0},
        {-1, 0},
        {ordered_json::parse("-1"), 0},
        {"18446744073709551615", UINT64_MAX},
        {ordered_json::parse("18446744073709551615"), UINT64_MAX},
        {"18446744073709551616", 0},
        {"", 0},
        {"   ", 0},
        {"+", 0},
        {"-", 0},
        {"++7", 0},
        {"4 2", 0},
        {"0042", 42},
        {"\xEF\xBC\x94\xEF\xBC\x92", 0},  // full-width digits are not ASCII digits
        {true, 0},
        {nullptr, 0},
        {ordered_json::array({1}), 0},
        {ordered_json::object(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(json_u64_text(&c.value), c.expected) << c.value.dump();
    EXPECT_EQ(json_u64_text(nullptr), 0u);
    const auto reply = ordered_json::parse(R"({"result":1,"file_size":"1234"})");
    EXPECT_EQ(json_u64_text(&reply["file_size"]), 1234u);
}

TEST(TextHelpers, FindPatchMarkerBuild) {
    // A marker without a usable number does not end the search: in "CVHPATCH beta CVHPATCH=7" the
    // first fails on the letters and the second gives 7. A number past 64 bits is passed over
    // likewise.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"CVHPATCH 42", 42},
        {"CVHPATCH#:42", 42},
        {"CVHPATCH42x", 42},
        {"CVHPATCH - 42", std::nullopt},
        {"cvhpatch 42", std::nullopt},
        {"CVHPATCH beta CVHPATCH=7", 7},
        {"CVHPATCH 99999999999999999999 CVHPATCH 3", 3},
        {"CVHPATCH", std::nullopt},
        {"no marker here 42", std::nullopt},
        {"", std::nullopt},
        {"Server CVHPATCH_0042 running", 42},
        {"CVHPATCH18446744073709551615", UINT64_MAX},
        {"CVHPATCH18446744073709551616", std::nullopt},
        {"CVHPATCH\xC2\xA0" "5", std::nullopt},  // a non-ASCII space is no separator
        {"CVHPATCHCVHPATCH 9", 9},
        {"CVHPATCH  ", std::nullopt},
    };
    for (const auto& [text, build] : cases) EXPECT_EQ(find_patch_marker_build(text), build) << text;
}

}  // namespace
