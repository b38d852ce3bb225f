#pragma once
// Small text readers shared by the Steam code: the unsigned decimal numbers Steam writes
// into its files, and whole UTF-8 files. UTF-8 and white space come from core/utf8.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cvh::steam {

// Non-empty and made only of ASCII digits.
bool is_all_digits(std::string_view text);

// A file's whole text when it can be read and is valid UTF-8; nothing otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& file);

}  // namespace cvh::steam
