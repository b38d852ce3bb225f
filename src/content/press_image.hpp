#pragma once
// Checks that a downloaded press page is the plain image its index entry describes,
// by decoding it whole (libjpeg-turbo and libpng on Linux, the Windows Imaging Component
// on Windows).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "content/press_index.hpp"

namespace cvh::content {

// Nothing when the image passes; otherwise the reason ("not a JPEG: {}", "{}x{}, index
// says {}x{}", "not the plain colour JPEG the bot writes", "not a PNG: {}", "not the plain
// RGB or palette page the bot writes", "damaged: {}").
std::optional<std::string> check_page_image(std::span<const std::uint8_t> bytes, PageExt ext, std::uint32_t w,
                                            std::uint32_t h);

}  // namespace cvh::content
