/*
 * Compares files on disk with manifest entries and turns manifest paths into disk locations or
 * download addresses. Both conversions run the same path check first, so a refused path never
 * reaches the disk or a URL. The missing-file test builds on the disk conversion and then on the
 * size and digest comparison.
 */
#include "payload/payload_files.hpp"

#include <fmt/format.h>

#include "payload/sha256.hpp"

namespace cvh::payload {
namespace {

// The path as it may be shown: control bytes written as \xNN.
std::string printable(std::string_view s) {
    std::string out;
    // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, pass through unchanged; byte 7
    // becomes \x07.
    for (unsigned char c : s) {
        if (c < 32 || c == 127)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

bool file_matches_sha256(const std::filesystem::path& file, const PayloadFile& entry) {
    auto digest = sha256_file_hex(file, entry.size);
    return digest && *digest == entry.sha256;
}

bool payload_file_missing(const std::filesystem::path& folder, const PayloadFile& entry) {
    auto target = payload_target(folder, entry.path);
    // The order matters: target may only be dereferenced once the path has passed.
    return !target || !file_matches_sha256(*target, entry);
}

Status check_payload_path(std::string_view path) {
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    bool bad = path.empty() || path.front() == '/' || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos;
    // A drive letter or a UNC name needs a colon or a backslash, except "//server/share".
    if (path.starts_with("//")) bad = true;
    // Walks the segments between slashes. For "a/.." start is 0, then 2, where ".." is caught; a
    // name such as "..a" passes because whole segments are compared.
    for (std::size_t start = 0; !bad && start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(start, end - start);
        if (seg == "." || seg == "..") bad = true;
        start = end + 1;
    }
    if (bad) return fail(err::Message{fmt::format("unsafe payload path in the manifest: {}", printable(path))});
    return {};
}

Result<std::filesystem::path> payload_target(const std::filesystem::path& folder, std::string_view path) {
    CVH_TRY(check_payload_path(path));
    return folder / std::filesystem::path(std::string(path));
}

Result<std::string> payload_file_url(std::string_view base, std::string_view path) {
    CVH_TRY(check_payload_path(path));
    std::string out = fmt::format("{}/files/", base);
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        // The slash stays as the separator; a space becomes %20.
        if (plain)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace cvh::payload
