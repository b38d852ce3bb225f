#pragma once
// The Workshop compatibility receipt: a pending receipt placed in the data folder
// (workshop/poc-pending.properties) is checked strictly and turned into the active one
// of this play session (runtime/workshop-activation.properties).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"

namespace cvh::steam {

inline constexpr std::size_t kMaxReceiptItems = 4096;

struct WorkshopReceipt {
    std::uint32_t schema = 1;
    bool ready = false;
    std::optional<std::string> session;
    std::string pack;
    std::map<std::uint64_t, std::uint64_t> items;  // Workshop id -> timestamp
    bool operator==(const WorkshopReceipt&) const = default;
};

std::filesystem::path workshop_pending_path(const Folders& folders);
std::filesystem::path workshop_activation_path(const Folders& folders);

// The active receipt, nothing when there is no pending one (an old active file is then
// deleted), or the error.
Result<std::optional<WorkshopReceipt>> activate_workshop_receipt(const Folders& folders);
Result<std::string> require_receipt_session(const WorkshopReceipt& receipt);
// Whether a file was removed; a missing file is not an error.
Result<bool> remove_workshop_activation(const Folders& folders);

Status check_pack_digest(std::string_view pack);
LauncherError receipt_error(std::string_view text);

// The checks of a pending receipt's text, and the active file's text.
Result<WorkshopReceipt> parse_pending_receipt(std::string_view text);
std::string make_receipt_session_id(std::uint64_t unix_millis, std::uint64_t pid, std::string_view pack);
std::string active_receipt_text(const WorkshopReceipt& receipt);

}  // namespace cvh::steam
