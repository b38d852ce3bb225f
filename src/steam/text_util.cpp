#include "steam/text_util.hpp"

#include <fstream>
#include <iterator>

#include "core/utf8.hpp"

namespace cvh::steam {

bool is_all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace cvh::steam
