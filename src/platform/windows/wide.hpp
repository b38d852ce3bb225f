#pragma once
// UTF-16 as Windows speaks it, and the system's texts for its error codes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvh::platform::windows {

// UTF-8 to UTF-16 (an invalid sequence becomes U+FFFD).
std::wstring to_wide(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view wide);
// The same, but nothing when the text holds an unpaired surrogate (not valid text).
std::optional<std::string> to_utf8_strict(std::wstring_view wide);

// "{system's message} (os error {code})" for a Win32 error code.
std::string error_text(std::uint32_t code);

// "{system's message} (HRESULT 0x{code})" for a COM result, the message "unknown error"
// where the system has none.
std::string hresult_text(long hr);

}  // namespace cvh::platform::windows
