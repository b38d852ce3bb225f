#pragma once
// UTF-8 and Unicode white space, for texts the player types and files read from outside.

#include <string>
#include <string_view>

namespace cvh {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Decodes UTF-8; an invalid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Trims Unicode white space off both ends of a UTF-8 text (an invalid byte is not space).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace cvh

namespace cvh {

// Length (1 to 4) of the valid UTF-8 sequence that begins at text[i], by the rules of
// is_valid_utf8; 0 when the bytes there are not one (or i is past the end).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

}  // namespace cvh
