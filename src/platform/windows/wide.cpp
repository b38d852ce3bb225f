#include "platform/windows/wide.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace cvh::platform::windows {

namespace {

bool is_high(wchar_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(wchar_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes UTF-16; `ok` turns false at the first unpaired surrogate, which becomes U+FFFD.
std::string decode(std::wstring_view wide, bool& ok) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const wchar_t u = wide[i];
        if (is_high(u) && i + 1 < wide.size() && is_low(wide[i + 1])) {
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
            ++i;
        } else if (is_high(u) || is_low(u)) {
            ok = false;
            append_utf8(out, U'\uFFFD');
        } else {
            append_utf8(out, static_cast<char32_t>(u));
        }
    }
    return out;
}

}  // namespace

std::wstring to_wide(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    for (char32_t c : decode_utf8(utf8)) {
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

std::string to_utf8(std::wstring_view wide) {
    bool ok = true;
    return decode(wide, ok);
}

std::optional<std::string> to_utf8_strict(std::wstring_view wide) {
    bool ok = true;
    std::string out = decode(wide, ok);
    if (!ok) return std::nullopt;
    return out;
}

namespace {

std::string system_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    // WinHTTP's codes (12001 to 12186) have their texts in its own module.
    HMODULE module = code >= 12000 && code < 13000 ? GetModuleHandleW(L"winhttp.dll") : nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS | (module ? FORMAT_MESSAGE_FROM_HMODULE : 0),
                                   module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (n > 0 && buffer != nullptr) message = to_utf8(std::wstring_view(buffer, n));
    if (buffer != nullptr) LocalFree(buffer);
    // The system's texts end with a line break (and sometimes a full stop before it).
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    if (message.empty()) message = "unknown error";
    return message;
}

}  // namespace

std::string error_text(std::uint32_t code) { return fmt::format("{} (os error {})", system_message(code), code); }

std::string hresult_text(long hr) {
    const auto code = static_cast<std::uint32_t>(hr);
    return fmt::format("{} (HRESULT 0x{:08X})", system_message(code), code);
}

}  // namespace cvh::platform::windows
