/*
 * Clears away the temporary files that interrupted writes left beside a target file.
 * remove_temp_siblings walks the target's folder, passes each name through is_temp_sibling_name,
 * cuts the writer's process id out of a match and asks writer_running about it. Only a regular
 * file whose writer has ended is deleted.
 */
#include "core/temp_siblings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/process_alive.hpp"

namespace cvh {

namespace {

namespace fs = std::filesystem;

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool writer_running(std::string_view pid_digits) {
    std::uint64_t pid = 0;
    const auto [end, ec] = std::from_chars(pid_digits.data(), pid_digits.data() + pid_digits.size(), pid);
    // A number beyond 64 bits sets ec, and a stray byte leaves end short of the text's end; both
    // answer false, which leaves the file open to removal.
    if (ec != std::errc() || end != pid_digits.data() + pid_digits.size()) return false;
    return platform::process_running(pid);
}

bool is_temp_sibling_name(std::string_view name, std::string_view file_name) {
    if (file_name.empty() || !name.starts_with(file_name)) return false;
    name.remove_prefix(file_name.size());
    // For "a.txt.12.3.tmp" the tail ".12.3.tmp" is cut to "12.3" below, then split into 12 and 3.
    if (name.size() < 6 || !name.starts_with('.') || !name.ends_with(".tmp")) return false;
    name = name.substr(1, name.size() - 1 - 4);
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    return all_digits(name.substr(0, dot)) && all_digits(name.substr(dot + 1));
}

std::size_t remove_temp_siblings(const fs::path& file) {
    const std::string file_name = file.filename().string();
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(file.parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_temp_sibling_name(name, file_name)) continue;
        // The name check has proved a dot after the file name and another after the id, so both
        // cuts stay in range.
        const std::string_view pid = std::string_view(name).substr(file_name.size() + 1);
        if (writer_running(pid.substr(0, pid.find('.')))) continue;
        // A link or a folder of that name is not a leftover of ours.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        std::error_code remove_ec;
        if (fs::remove(it->path(), remove_ec)) ++removed;
    }
    return removed;
}

}  // namespace cvh
