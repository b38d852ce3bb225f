/*
 * Tests for digit strings and loads whole UTF-8 files, answering false or nothing where the input
 * does not qualify.
 */
#include "steam/text_util.hpp"

#include "core/paths.hpp"
#include "core/utf8.hpp"

namespace cvh::steam {

bool is_all_digits(std::string_view text) {
    // The loop alone would accept empty text.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    auto text = read_file(file);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace cvh::steam
