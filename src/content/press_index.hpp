#pragma once
// The press index: the signed list of the server's press pages, its validation and the
// names its pages have in the game's folder.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace cvh::content {

enum class PageExt : std::uint8_t { Png, Jpg };
std::string_view page_ext_text(PageExt ext);  // "png", "jpg"

struct IndexPage {
    std::string sha;  // SHA-256 of the file, 64 lower-case hex digits; the page's identity
    PageExt ext = PageExt::Png;
    std::uint64_t bytes = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
};
inline auto json_record(std::type_identity<IndexPage>) {
    return json::record<IndexPage>("IndexPage", json::required("sha", &IndexPage::sha),
                                   json::required("ext", &IndexPage::ext), json::required("bytes", &IndexPage::bytes),
                                   json::required("w", &IndexPage::w), json::required("h", &IndexPage::h));
}

struct PressIndex {
    std::uint32_t v = 0;
    std::uint64_t seq = 0;
    std::uint64_t generated = 0;
    std::vector<IndexPage> pages;
};
inline auto json_record(std::type_identity<PressIndex>) {
    return json::record<PressIndex>("Index", json::required("v", &PressIndex::v),
                                    json::required("seq", &PressIndex::seq),
                                    json::optional("generated", &PressIndex::generated),
                                    json::required("pages", &PressIndex::pages));
}

inline constexpr std::size_t kMaxPressPages = 100'000;
inline constexpr std::uint64_t kMaxPressLibraryBytes = 16ull << 30;

// The payload of a verified envelope as an index; `BadGameJson` with the reader's message.
Result<PressIndex> parse_press_index(std::string_view payload);

// `Message` "press index refused: {text}".
LauncherError press_refused(std::string_view text);

// Version, page count, each page's hash (unique, lower-case hex) and size, the total.
Status validate_press_index(const PressIndex& index);

// "cvhpress_{sha}.{ext}".
std::string press_page_name(const IndexPage& page);

enum class PressFile : std::uint8_t { Page, Leftover, Foreign };
// A finished page's name is Page, the same followed by ".part" Leftover, anything else
// Foreign (case-sensitive).
PressFile classify_press_file(std::string_view name);

}  // namespace cvh::content

namespace cvh::json {
template <>
struct Codec<content::PageExt> {
    static std::string expected() { return "enum PageExt"; }
    static JsonResult<void> read(Reader& r, content::PageExt& out);
};
}  // namespace cvh::json
