/*
 * Checks how a pending Workshop receipt becomes the active one, and what is left on disk when it
 * does not. activate_workshop_receipt() reads the pending file, and on success writes an active
 * file with a ready flag and a new session id. Most of the work is in one table, whose rows hold a
 * pending text and either the expected active file or the expected error. The remaining tests
 * cover the session digest, a pending file that is absent and one that cannot be read.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/paths.hpp"
#include "steam/receipt.hpp"
#include "steam_fixtures.hpp"

namespace cvh::steam {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Exactly 64 lowercase hex characters, the form a pack must have. The 63-digit case below depends
// on this length, since it drops the first character.
const std::string kPack = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct ReceiptCase {
    const char* name;
    std::string pending;
    std::string outcome;  // the active file with {S} for the session id, or the error text
};

// Replaces the first {S} only. Text without the mark, such as an error message, comes back
// unchanged.
std::string replace_session(std::string text, const std::string& session) {
    auto at = text.find("{S}");
    if (at != std::string::npos) text.replace(at, 3, session);
    return text;
}

TEST(Receipt, PendingTextToActiveFileOrError) {
    const std::string head = "schema=1\npack=" + kPack + "\n";
    const std::string active_head = "schema=1\nready=true\nsession={S}\npack=" + kPack + "\n";
    const std::string bad = "invalid Workshop compatibility receipt: ";
    // 4097 items with different ids, one above the limit of 4096, so the count is refused and not
    // a duplicate.
    std::string many = head;
    for (int i = 1; i <= 4097; ++i) many += "item." + std::to_string(i) + "=1\n";
    // Ids are compared as numbers, not as text. Items 20 and 3 are written back as 3, 20, although
    // text order would put 20 first. "+5" is read as 5, so it is written as item.5 and counts as a
    // duplicate when item.5 is already there. 18446744073709551616 is 2^64, one more than an
    // unsigned 64-bit id can hold. A CR is dropped before a line feed, but at the very end of the
    // text it belongs to the value and spoils the number.
    const ReceiptCase cases[] = {
        {"minimal", head + "item.123=456\n", active_head + "item.123=456\n"},
        {"ids ascending", head + "item.20=1\nitem.3=2\n", active_head + "item.3=2\nitem.20=1\n"},
        {"windows line ends and empty lines", "schema=1\r\n\r\npack=" + kPack + "\r\nitem.+5=7\r\n",
         active_head + "item.5=7\n"},
        {"no final line end", head + "item.9=9", active_head + "item.9=9\n"},
        {"lone CR at the end stays in the value", head + "item.9=9\r", bad + "bad timestamp for Workshop item 9"},
        {"BOM", "\xEF\xBB\xBF" + head + "item.1=1\n", bad + "UTF-8 BOM is not allowed"},
        {"no '='", head + "item.1\n", bad + "line has no '=': item.1"},
        {"empty value", head + "item.1=\n", bad + "empty keys and values are not allowed"},
        {"empty key", head + "=1\n", bad + "empty keys and values are not allowed"},
        {"duplicate pack", head + "pack=" + kPack + "\n", bad + "duplicate pack"},
        {"duplicate schema", head + "schema=1\n", bad + "duplicate schema"},
        {"duplicate ready", head + "ready=true\nready=true\n", bad + "duplicate ready flag"},
        {"duplicate session", head + "session=x\nsession=y\nitem.1=1\n", bad + "duplicate session"},
        {"session in a pending file", head + "session=x\nitem.1=1\n", bad + "pending receipt contains active-session fields"},
        {"space before key", head + " pack=" + kPack + "\n", bad + "unknown or duplicate key  pack"},
        {"unknown key", head + "Schema=1\n", bad + "unknown or duplicate key Schema"},
        {"negative id", head + "item.-5=7\n", bad + "bad Workshop item ID in item.-5"},
        {"lone plus id", head + "item.+=7\n", bad + "bad Workshop item ID in item.+"},
        {"empty id", head + "item.=7\n", bad + "bad Workshop item ID in item."},
        {"id overflow", head + "item.18446744073709551616=7\n", bad + "bad Workshop item ID in item.18446744073709551616"},
        {"bad timestamp", head + "item.5=x\n", bad + "bad timestamp for Workshop item 5"},
        {"zero timestamp", head + "item.5=0\n", bad + "invalid or duplicate Workshop item 5"},
        {"zero id", head + "item.0=1\n", bad + "invalid or duplicate Workshop item 0"},
        {"duplicate id via plus", head + "item.5=1\nitem.+5=2\n", bad + "invalid or duplicate Workshop item 5"},
        {"too many items", many, bad + "more than 4096 items"},
        {"schema 2", "schema=2\npack=" + kPack + "\nitem.1=1\n", bad + "unsupported schema"},
        {"no schema", "pack=" + kPack + "\nitem.1=1\n", bad + "unsupported schema"},
        {"no pack", "schema=1\nitem.1=1\n", bad + "missing pack"},
        {"upper-case pack", "schema=1\npack=" + std::string(64, 'A') + "\nitem.1=1\n",
         bad + "pack must be a 64-character lowercase SHA-256 digest"},
        {"63-digit pack", "schema=1\npack=" + kPack.substr(1) + "\nitem.1=1\n",
         bad + "pack must be a 64-character lowercase SHA-256 digest"},
        {"no items", head, bad + "no Workshop items"},
    };
    for (const auto& c : cases) {
        TempHome home;
        fs::path active = workshop_activation_path(home.folders());
        // An active file exists before the call, so a refusal can be seen to keep it and a success
        // to replace it.
        testing::write_text(active, "left from an earlier run");
        testing::write_text(workshop_pending_path(home.folders()), c.pending);
        // The session id depends on the clock. The times before and after the call bound the
        // millisecond that went into it.
        std::uint64_t before = unix_millis_now();
        auto r = activate_workshop_receipt(home.folders());
        std::uint64_t after = unix_millis_now();
        if (!r) {
            EXPECT_EQ(launch_error_text(r.error()), c.outcome) << c.name;
            // A refused receipt leaves the active file as it was.
            EXPECT_EQ(testing::read_text(active), "left from an earlier run") << c.name;
            continue;
        }
        // There are two layers: the outer one holds an error, the inner one is empty when there
        // was no pending file.
        ASSERT_TRUE(r->has_value()) << c.name;
        const WorkshopReceipt& receipt = **r;
        std::string session = require_receipt_session(receipt).value();
        EXPECT_EQ(testing::read_text(active), replace_session(c.outcome, session)) << c.name;
        // The session is the digest of the time, the process id and the pack.
        bool matched = false;
        // Tries each millisecond in the window. Both ends are included, so a call that starts and
        // ends in the same millisecond still gets one try.
        for (std::uint64_t ms = before; ms <= after && !matched; ++ms)
            matched = make_receipt_session_id(ms, static_cast<std::uint64_t>(::getpid()), kPack) == session;
        EXPECT_TRUE(matched) << c.name;
        EXPECT_TRUE(receipt.ready);
        EXPECT_EQ(testing::read_text(workshop_pending_path(home.folders())), c.pending);  // the pending file stays
        EXPECT_FALSE(fs::exists(active.parent_path() / "workshop-activation.tmp"));
    }
}

TEST(Receipt, SessionIdDigest) {
    // sha256("1700000000000\n42\n" + pack + "\n"), as computed by openssl dgst.
    EXPECT_EQ(make_receipt_session_id(1700000000000, 42, kPack),
              "75e83456c642dcf47702e8cf6f149361f9747cbbcaafb7851e1f996ddb88b9de");
}

TEST(Receipt, NoPendingFileRemovesTheActiveOne) {
    TempHome home;
    EXPECT_EQ(activate_workshop_receipt(home.folders()).value(), std::nullopt);
    // False means that there was no active file to remove, which is not an error.
    EXPECT_EQ(remove_workshop_activation(home.folders()).value(), false);
    testing::write_text(workshop_activation_path(home.folders()), "old");
    // Without a pending file, an active receipt from an earlier run must not survive, so the same
    // call now deletes it.
    EXPECT_EQ(activate_workshop_receipt(home.folders()).value(), std::nullopt);
    EXPECT_FALSE(fs::exists(workshop_activation_path(home.folders())));

    EXPECT_EQ(launch_error_text(require_receipt_session(WorkshopReceipt{}).error()),
              "active Workshop receipt has no session");
}

TEST(Receipt, UnreadablePendingFileIsAnIoError) {
    TempHome home;
    // The byte 0xFF cannot occur in UTF-8. The file therefore fails while it is read, with an I/O
    // error instead of a message about an invalid receipt.
    testing::write_text(workshop_pending_path(home.folders()), "schema=1\n\xff\n");
    auto r = activate_workshop_receipt(home.folders());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<err::Io>(r.error()));
    fs::remove(workshop_pending_path(home.folders()));
    // A directory in the file's place exists but cannot be read as a file. The file has to be
    // removed first, or the directory could not take its name.
    fs::create_directories(workshop_pending_path(home.folders()));
    r = activate_workshop_receipt(home.folders());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<err::Io>(r.error()));
}

}  // namespace
}  // namespace cvh::steam
