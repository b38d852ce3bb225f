#include "content/press_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "content/press_image.hpp"
#include "content/press_index.hpp"
#include "content/signed_index.hpp"
#include "core/paths.hpp"
#include "core/session_log.hpp"
#include "launcher_version.hpp"
#include "payload/fetch.hpp"
#include "payload/payload_files.hpp"
#include "payload/sha256.hpp"

namespace cvh::content {
namespace fs = std::filesystem;
namespace {

std::mutex& press_sync_mutex() {
    static std::mutex mu;
    return mu;
}

std::string marker_text() {
    return fmt::format("{{\"press\":1,\"launcher\":\"{}\"}}", kLauncherVersion);
}

void write_marker(const Context& ctx) {
    const auto path = press_marker_path(ctx.folders);
    const std::string want = marker_text();
    if (auto have = read_file(path); have && *have == want) return;
    if (auto s = write_file_replace(path, want); !s)
        append_session_log(ctx, "press", fmt::format("launcher marker not written: {}", launch_error_text(s.error())));
}

std::string os_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Writes `bytes` to `part`, flushes it and renames it over `target`; the OS text of the
// first failure. A failure leaves the part file for the next scan.
std::optional<std::string> land_page(const fs::path& part, const fs::path& target, std::span<const std::uint8_t> bytes) {
    // A link planted at the part's name is not followed.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return os_text(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return os_text(e);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return os_text(e);
    }
    if (::close(fd) != 0) return os_text(errno);
    if (::rename(part.c_str(), target.c_str()) != 0) return os_text(errno);
    // The folder's entry makes the new name survive a crash.
    if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

}  // namespace

fs::path press_marker_path(const Folders& folders) { return folders.game_lua() / "CVHPress" / "launcher.json"; }
fs::path press_pages_dir(const Folders& folders) { return folders.game_lua() / "CVHPress" / "pages"; }
fs::path press_guard_path(const Folders& folders) { return folders.security() / "press-seq.json"; }
std::string press_base_url(const Context& ctx) { return ctx.deployment.update_server + "/press"; }

Result<payload::Bytes> fetch_press_bytes(const Context& ctx, const std::string& url, std::uint64_t cap) {
    if (!url.starts_with("https://")) return fail(err::Message{fmt::format("refusing a non-https press URL: {}", url)});
    payload::HttpRequest request = payload::download_request(ctx, url);
    payload::no_cache_header(request);
    auto response = payload::shared_download_client().fetch(request, cap);
    if (!response) return fail(std::move(response.error()));
    if (response->head.status < 200 || response->head.status > 299)
        return fail(err::HttpStatus{url, response->head.status});
    return std::move(response->body);
}

Result<PressReport> sync_press_library(const Context& ctx) {
    std::lock_guard lock(press_sync_mutex());
    write_marker(ctx);

    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ctx.clock->wall_now().time_since_epoch()).count();
    const std::string base = press_base_url(ctx);
    const auto body = CVH_TRY(fetch_press_bytes(ctx, fmt::format("{}/index.json?t={}", base, secs < 0 ? 0 : secs),
                                                kPressIndexMaxBytes));
    const auto payload_bytes = CVH_TRY(verify_signed_index(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), ctx.deployment.press_key_hex));
    const auto index = CVH_TRY(parse_press_index(
        std::string_view(reinterpret_cast<const char*>(payload_bytes.data()), payload_bytes.size())));
    CVH_TRY(validate_press_index(index));
    CVH_TRY(check_seq_guard(press_guard_path(ctx.folders), index.seq, press_refused));

    PressReport report;
    report.seq = index.seq;
    const fs::path pages = press_pages_dir(ctx.folders);
    if (auto ec = ensure_dir(pages)) {
        report.failed.push_back(ec.message());
        return report;
    }

    // Scan: leftovers go at once, finished pages are remembered with their size.
    std::map<std::string, std::uint64_t> present;
    {
        std::error_code ec;
        fs::directory_iterator it(pages, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code fec;
            if (!it->is_regular_file(fec)) continue;
            switch (classify_press_file(name)) {
                case PressFile::Leftover: remove_file_if_present(it->path()); break;
                case PressFile::Page:
                    if (const auto size = it->file_size(fec); !fec) present.emplace(name, size);
                    break;
                case PressFile::Foreign: break;
            }
        }
    }

    std::set<std::string> listed;
    std::string trimmed_base = base;
    while (trimmed_base.ends_with('/')) trimmed_base.pop_back();
    for (const auto& page : index.pages) {
        const std::string name = press_page_name(page);
        listed.insert(name);
        if (auto it = present.find(name); it != present.end() && it->second == page.bytes) continue;
        const auto page_failed = [&](std::string_view reason) {
            report.failed.push_back(fmt::format("{}: {}", page.sha.substr(0, 12), reason));
        };
        // The name is made of validated hex and a fixed type, but it goes through the one
        // path check all the same: nothing outside the pages folder is ever written.
        auto target = payload::payload_target(pages, name);
        if (!target) {
            page_failed(launch_error_text(target.error()));
            continue;
        }
        auto bytes = fetch_press_bytes(ctx, fmt::format("{}/p/{}.{}", trimmed_base, page.sha, page_ext_text(page.ext)),
                                       page.bytes);
        if (!bytes) {
            page_failed(launch_error_text(bytes.error()));
            continue;
        }
        if (bytes->size() != page.bytes) {
            page_failed(fmt::format("{} bytes, index says {}", bytes->size(), page.bytes));
            continue;
        }
        if (payload::sha256_hex(*bytes) != page.sha) {
            page_failed("hash mismatch");
            continue;
        }
        if (auto bad = check_page_image(*bytes, page.ext, page.w, page.h)) {
            page_failed(*bad);
            continue;
        }
        fs::path part = *target;
        part += ".part";
        if (auto bad = land_page(part, *target, *bytes)) {
            page_failed(*bad);
            continue;
        }
        ++report.downloaded;
    }

    for (const auto& [name, size] : present) {
        (void)size;
        if (listed.contains(name)) continue;
        if (!remove_file_if_present(pages / name)) ++report.removed;
    }
    return report;
}

std::string press_outcome_text(const Result<PressReport>& outcome) {
    if (!outcome) return fmt::format("library not updated: {}", launch_error_text(outcome.error()));
    const auto& r = *outcome;
    return fmt::format("index {}: {} downloaded, {} removed, {} failed{}", r.seq, r.downloaded, r.removed,
                       r.failed.size(), r.failed.empty() ? std::string() : fmt::format(" (first: {})", r.failed[0]));
}

void log_press_outcome(const Context& ctx, const Result<PressReport>& outcome) {
    append_session_log(ctx, "press", press_outcome_text(outcome));
}

}  // namespace cvh::content
