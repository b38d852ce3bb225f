#include "content/press_index.hpp"

#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "content/literal.hpp"

namespace cvh::json {
JsonResult<void> Codec<content::PageExt>::read(Reader& r, content::PageExt& out) {
    static constexpr std::array<std::string_view, 2> names{"png", "jpg"};
    auto i = r.read_variant("PageExt", names);
    if (!i) return std::unexpected(std::move(i.error()));
    out = *i == 0 ? content::PageExt::Png : content::PageExt::Jpg;
    return {};
}
}  // namespace cvh::json

namespace cvh::content {
namespace {

constexpr std::string_view kPagePrefix = "cvhpress_";

bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool allowed_size(std::uint32_t w, std::uint32_t h) {
    return (w == 724 && h == 1024) || (w == 768 && h == 1024) || (w == 1024 && h == 1600) || (w == 32 && h == 32);
}

}  // namespace

std::string_view page_ext_text(PageExt ext) { return ext == PageExt::Png ? "png" : "jpg"; }

Result<PressIndex> parse_press_index(std::string_view payload) {
    auto index = json::parse<PressIndex>(payload);
    if (!index) return fail(error_from_json(index.error()));
    return std::move(*index);
}

LauncherError press_refused(std::string_view text) { return err::Message{fmt::format("press index refused: {}", text)}; }

Status validate_press_index(const PressIndex& index) {
    if (index.v != 1) return fail(press_refused(fmt::format("version {} is not understood", index.v)));
    if (index.pages.size() > kMaxPressPages) return fail(press_refused("too many pages"));
    std::unordered_set<std::string_view> seen;
    std::uint64_t total = 0;
    for (const auto& page : index.pages) {
        if (page.sha.size() != 64 || !is_lower_hex(page.sha) || !seen.insert(page.sha).second)
            return fail(press_refused(fmt::format("bad or repeated page {}", escaped_literal(page.sha))));
        const std::uint64_t most = std::uint64_t(page.w) * page.h * 3 + 65'536;
        if (!allowed_size(page.w, page.h) || page.bytes < 1 || page.bytes > most)
            return fail(press_refused(fmt::format("page {} has an impossible size", page.sha)));
        total += page.bytes;  // each is below 5 MB and there are at most 100,000: no overflow
    }
    if (total > kMaxPressLibraryBytes) return fail(press_refused("the library is larger than any real one"));
    return {};
}

std::string press_page_name(const IndexPage& page) {
    return fmt::format("{}{}.{}", kPagePrefix, page.sha, page_ext_text(page.ext));
}

PressFile classify_press_file(std::string_view name) {
    bool part = false;
    if (name.ends_with(".part")) {
        part = true;
        name.remove_suffix(5);
    }
    const bool page = name.size() == kPagePrefix.size() + 64 + 4 && name.starts_with(kPagePrefix) &&
                      (name.ends_with(".png") || name.ends_with(".jpg")) &&
                      is_lower_hex(name.substr(kPagePrefix.size(), 64));
    if (!page) return PressFile::Foreign;
    return part ? PressFile::Leftover : PressFile::Page;
}

}  // namespace cvh::content
