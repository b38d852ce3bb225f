#pragma once
// Outside text shown inside an error or log line.

#include <string>
#include <string_view>

namespace cvh::content {

// The text in double quotes, '"' and '\' escaped, tab, CR, LF and NUL as \t \r \n \0,
// other control characters as \u{hex}: an index cannot put control characters in a line.
std::string escaped_literal(std::string_view text);

}  // namespace cvh::content
