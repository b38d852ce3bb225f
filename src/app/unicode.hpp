#pragma once
// Small UTF-8 helpers for texts the player types or files the launcher reads back.

#include <string_view>

namespace cvh::app {

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// The text without leading and trailing White_Space characters. Expects valid UTF-8.
std::string_view trim_unicode(std::string_view text);

}  // namespace cvh::app
