/*
 * Turns the pending Workshop receipt into the active one for this launch. The pending file is read
 * and parsed strictly, marked ready, given a fresh session ID, and written to the runtime folder
 * through a temporary file. With no pending file, any earlier activation is removed instead, so a
 * stale one does not linger. Code that needs the session later asks for it through a check that
 * fails when the receipt has none.
 */
#include "steam/receipt.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <span>

#include "core/paths.hpp"
#include "payload/sha256.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cvh::steam {

namespace fs = std::filesystem;

fs::path workshop_pending_path(const Folders& folders) { return folders.workshop() / "poc-pending.properties"; }
fs::path workshop_activation_path(const Folders& folders) {
    return folders.runtime() / "workshop-activation.properties";
}

LauncherError receipt_error(std::string_view text) {
    return user_message_error(fmt::format("invalid Workshop compatibility receipt: {}", text));
}

// Upper-case hex digits are refused as well, so a digest has a single spelling and can be compared
// as plain text.
Status check_pack_digest(std::string_view pack) {
    bool ok = pack.size() == 64;
    for (char c : pack) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return fail(receipt_error("pack must be a 64-character lowercase SHA-256 digest"));
    return {};
}

// Reads key=value lines in any order and stops at the first bad one. Whether required fields are
// present is only decided after the loop, once every line has been seen.
Result<WorkshopReceipt> parse_pending_receipt(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return fail(receipt_error("UTF-8 BOM is not allowed"));
    std::optional<std::string> pack, ready, schema, session;
    std::map<std::uint64_t, std::uint64_t> items;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // A last line without an LF is still read; pos then moves to the end of the text and the
        // loop stops.
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // A CR only counts as part of the line end when an LF follows it.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        // The split is at the first '=', so a further '=' becomes part of the value.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return fail(receipt_error(fmt::format("line has no '=': {}", line)));
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        if (key.empty() || value.empty()) return fail(receipt_error("empty keys and values are not allowed"));
        // Fills a slot the first time its key appears and fails on the second, even if both values
        // are equal.
        auto once = [&](std::optional<std::string>& slot, std::string_view dup) -> Status {
            if (slot) return fail(receipt_error(dup));
            slot = std::string(value);
            return {};
        };
        if (key == "pack") {
            CVH_TRY(once(pack, "duplicate pack"));
        } else if (key == "ready") {
            CVH_TRY(once(ready, "duplicate ready flag"));
        } else if (key == "schema") {
            CVH_TRY(once(schema, "duplicate schema"));
        } else if (key == "session") {
            CVH_TRY(once(session, "duplicate session"));
        } else if (key.starts_with("item.")) {
            // Tested before the new item is added, so exactly kMaxReceiptItems are accepted and
            // the next one fails.
            if (items.size() >= kMaxReceiptItems)
                return fail(receipt_error(fmt::format("more than {} items", kMaxReceiptItems)));
            auto id = parse_u64_decimal(key.substr(5));
            if (!id) return fail(receipt_error(fmt::format("bad Workshop item ID in {}", key)));
            auto stamp = parse_u64_decimal(value);
            if (!stamp) return fail(receipt_error(fmt::format("bad timestamp for Workshop item {}", *id)));
            // item.123=456 stores 456 under 123. A second line for 123 is refused rather than
            // overwriting the first, and 0 is valid neither as ID nor as timestamp.
            if (*id == 0 || *stamp == 0 || items.contains(*id))
                return fail(receipt_error(fmt::format("invalid or duplicate Workshop item {}", *id)));
            items.emplace(*id, *stamp);
        } else {
            return fail(receipt_error(fmt::format("unknown or duplicate key {}", key)));
        }
    }
    if (!schema || *schema != "1") return fail(receipt_error("unsupported schema"));
    if (!pack) return fail(receipt_error("missing pack"));
    CVH_TRY(check_pack_digest(*pack));
    if (items.empty()) return fail(receipt_error("no Workshop items"));
    // These two keys are recognised above only so that an active receipt in the pending place gets
    // this specific error instead of the one for unknown keys.
    if (ready || session) return fail(receipt_error("pending receipt contains active-session fields"));
    WorkshopReceipt r;
    r.schema = 1;
    r.pack = std::move(*pack);
    r.items = std::move(items);
    return r;
}

// The line feed after each field keeps the fields apart: time 12 with pid 3 and time 1 with pid 23
// would otherwise hash the same digits.
std::string make_receipt_session_id(std::uint64_t unix_millis, std::uint64_t pid, std::string_view pack) {
    std::string input = fmt::format("{}\n{}\n{}\n", unix_millis, pid, pack);
    return payload::sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

// A receipt without a session is written with an empty session value, which parse_pending_receipt
// would refuse.
std::string active_receipt_text(const WorkshopReceipt& r) {
    std::string out = fmt::format("schema={}\nready={}\nsession={}\npack={}\n", r.schema, r.ready ? "true" : "false",
                                  r.session.value_or(""), r.pack);
    for (const auto& [id, stamp] : r.items) out += fmt::format("item.{}={}\n", id, stamp);
    return out;
}

Result<bool> remove_workshop_activation(const Folders& folders) {
    std::error_code ec;
    // fs::remove reports a missing file as false without an error, so calling this with nothing
    // active succeeds.
    bool removed = fs::remove(workshop_activation_path(folders), ec);
    if (ec) return fail(error_from_io(ec));
    return removed;
}

Result<std::optional<WorkshopReceipt>> activate_workshop_receipt(const Folders& folders) {
    fs::path pending = workshop_pending_path(folders);
    std::error_code st_ec;
    fs::file_status st = fs::status(pending, st_ec);
    // Only a missing file may go on to the branch that removes the activation. Any other error,
    // such as denied access, stops here and leaves the active receipt as it was.
    if (st_ec && st_ec != std::errc::no_such_file_or_directory) return fail(error_from_io(st_ec));
    if (!fs::exists(st)) {
        CVH_TRY(remove_workshop_activation(folders));
        // Success with an empty optional: having no pending receipt is a normal state, not a
        // failure.
        return std::optional<WorkshopReceipt>{};
    }
    if (fs::is_directory(st)) return fail(error_from_errno(EISDIR));
    auto bytes = read_file(pending);
    if (!bytes) return fail(error_from_io(bytes.error()));
    const std::string text = std::move(*bytes);
    if (!is_valid_utf8(text)) return fail(error_from_io_message("the file is not valid UTF-8 text"));

    WorkshopReceipt receipt = CVH_TRY(parse_pending_receipt(text));
    // The parser guarantees that ready and session were not in the file, so both are set here
    // alone. The time and process ID give separate launches of the same pack different sessions.
    receipt.ready = true;
    receipt.session = make_receipt_session_id(unix_millis_now(), static_cast<std::uint64_t>(::getpid()), receipt.pack);

    // The text is written in full under another name in the same folder, then renamed, so the
    // active path never shows a half-written receipt. If the write fails, the earlier activation
    // is still in place.
    fs::path tmp = folders.runtime() / "workshop-activation.tmp";
    CVH_TRY(write_file_synced(tmp, active_receipt_text(receipt)));
    fs::path active = workshop_activation_path(folders);
    std::error_code ec;
    // With no earlier activation this does nothing and leaves ec clear; only a real failure to
    // delete ends the call.
    fs::remove(active, ec);
    if (ec) return fail(error_from_io(ec));
    fs::rename(tmp, active, ec);
    if (ec) return fail(error_from_io(ec));
    return std::optional<WorkshopReceipt>(std::move(receipt));
}

// A receipt straight from parse_pending_receipt has no session and fails here; one returned by
// activate_workshop_receipt has it.
Result<std::string> require_receipt_session(const WorkshopReceipt& receipt) {
    if (!receipt.session) return fail(user_message_error("active Workshop receipt has no session"));
    return *receipt.session;
}

}  // namespace cvh::steam
