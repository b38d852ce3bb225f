#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.hpp"
#include "temp_home.hpp"

using namespace cvh;
namespace fs = std::filesystem;

namespace {

using cvh::test::slurp;

TEST(WriteFileSynced, Cases) {
    test::TempHome t;
    const fs::path chain = t.root() / "a" / "b" / "c" / "file.txt";
    ASSERT_TRUE(write_file_synced(chain, "hello"));
    EXPECT_EQ(slurp(chain), "hello");

    // A longer file is cut to exactly the new bytes.
    ASSERT_TRUE(write_file_synced(chain, "hi"));
    EXPECT_EQ(slurp(chain), "hi");

    // Zero bytes truncate an existing file.
    ASSERT_TRUE(write_file_synced(chain, ""));
    EXPECT_EQ(slurp(chain), "");
    EXPECT_TRUE(fs::exists(chain));

    // Bytes are written as they are (no text conversion).
    const std::string binary("\0\r\n\xff", 4);
    ASSERT_TRUE(write_file_synced(chain, binary));
    EXPECT_EQ(slurp(chain), binary);

    // A parent that is a file: the folder cannot be made, an Io error.
    auto r = write_file_synced(chain / "below.txt", "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<err::Io>(r.error()));
    EXPECT_NE(launch_error_text(r.error()).find("(os error "), std::string::npos);

    // The target is a folder: opening it fails.
    auto d = write_file_synced(t.root() / "a", "x");
    ASSERT_FALSE(d);
    EXPECT_EQ(launch_error_text(d.error()), launch_error_text(error_from_errno(EISDIR)));
}

TEST(WriteFileReplace, ReplacesInOneStepAndLeavesNoTemporary) {
    test::TempHome t;
    const fs::path file = t.root() / "x" / "y" / "target.json";
    ASSERT_TRUE(write_file_replace(file, "first, and longer"));
    EXPECT_EQ(slurp(file), "first, and longer");
    ASSERT_TRUE(write_file_replace(file, "second"));
    EXPECT_EQ(slurp(file), "second");
    ASSERT_TRUE(write_file_replace(file, ""));
    EXPECT_EQ(slurp(file), "");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);

    // A failing replace leaves the old content and no temporary file.
    const fs::path folder_target = t.root() / "x" / "y";
    auto r = write_file_replace(folder_target, "z");
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_directory(folder_target));
}

// A writer killed between its create and its rename leaves its temporary file; the next
// write of that file removes it, and nothing a running writer may still rename.
TEST(WriteFileReplace, RemovesWhatAnEndedWriterLeftBesideTheFile) {
    test::TempHome t;
    const fs::path file = t.root() / "state.json";
    const fs::path ended = t.root() / "state.json.99999999.4.tmp";  // no process has that id
    const fs::path running = t.root() / ("state.json." + std::to_string(::getpid()) + ".99999.tmp");
    const fs::path other = t.root() / "other.json.99999999.4.tmp";
    for (const auto& p : {ended, running, other}) ASSERT_TRUE(write_file_synced(p, "torn"));
    ASSERT_TRUE(write_file_replace(file, "{}"));
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(slurp(file), "{}");
}

#ifndef _WIN32
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t mode_of(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The replaced file keeps what the old one had: its permission bits (the umask would
// give a new file 0644) and, where the process may set them, its owner and group.
TEST(WriteFileReplace, KeepsTheFilesModeAndOwner) {
    test::TempHome t;
    const fs::path file = t.root() / "ProjectZomboid64.json";
    for (mode_t mode : {mode_t{0664}, mode_t{0600}, mode_t{0755}, mode_t{0444}}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(write_file_replace(file, "old"));
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        ASSERT_TRUE(write_file_replace(file, "new"));
        EXPECT_EQ(slurp(file), "new");
        EXPECT_EQ(mode_of(file), mode);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    ASSERT_EQ(::chown(file.c_str(), 12345, 23456), 0);
    ASSERT_TRUE(write_file_replace(file, "again"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
}

// A link in the game's install folder is the player's: written through, it stays a link
// and the file it leads to gets the bytes, beside which the temporary sibling lives.
// Elsewhere a link is refused by every write, and nothing is written anywhere.
TEST(WriteFileReplace, LinksAreWrittenThroughOrRefusedAsAsked) {
    test::TempHome t;
    const fs::path install = t.root() / "install";
    const fs::path elsewhere = t.root() / "elsewhere";
    fs::create_directories(install);
    fs::create_directories(elsewhere);
    const fs::path real = elsewhere / "real.json";
    const fs::path link = install / "ProjectZomboid64.json";
    ASSERT_TRUE(write_file_replace(real, "original"));
    ASSERT_EQ(::chmod(real.c_str(), 0664), 0);
    fs::create_symlink("../elsewhere/real.json", elsewhere / "hop.json");
    fs::create_symlink(elsewhere / "hop.json", link);  // a chain, the last link relative

    ASSERT_TRUE(write_file_replace(link, "patched", AtLink::write_through));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), elsewhere / "hop.json");
    EXPECT_EQ(slurp(real), "patched");
    EXPECT_EQ(mode_of(real), 0664u);
    EXPECT_EQ(names_in(install), std::vector<std::string>{"ProjectZomboid64.json"});
    EXPECT_EQ(names_in(elsewhere), (std::vector<std::string>{"hop.json", "real.json"}));

    const std::string refused = link.string() + " is a symbolic link; the launcher does not write through it";
    const std::pair<const char*, Status (*)(const fs::path&, std::string_view, AtLink)> refusing[] = {
        {"replace", write_file_replace}, {"synced", write_file_synced}, {"unsynced", write_file_unsynced}};
    for (const auto& [name, write] : refusing) {
        SCOPED_TRACE(name);
        auto r = write(link, "planted", AtLink::refuse);
        ASSERT_FALSE(r);
        EXPECT_EQ(launch_error_text(r.error()), refused);
        EXPECT_EQ(slurp(real), "patched");
        EXPECT_TRUE(fs::is_symlink(link));
    }
    // Refusing is what a write does unless told otherwise.
    EXPECT_FALSE(write_file_replace(link, "planted"));
    EXPECT_EQ(slurp(real), "patched");

    // A link whose file is gone: written through, the file is made.
    fs::remove(real);
    ASSERT_TRUE(write_file_replace(link, "made", AtLink::write_through));
    EXPECT_EQ(slurp(real), "made");
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(CheckInside, ResolvesLinksOnBothSides) {
    test::TempHome t;
    const fs::path data = t.root() / "data";
    const fs::path outside = t.root() / "outside";
    fs::create_directories(data / "patch");
    fs::create_directories(outside);
    fs::create_symlink(outside, data / "patch" / "41");
    fs::create_symlink(data / "patch", data / "patch" / "42");  // a link that stays inside
    fs::create_symlink(data, t.root() / "data-link");            // the data folder itself moved
    struct Case {
        fs::path folder, path;
        bool inside;
    };
    const Case cases[] = {
        {data, data / "patch" / "40" / "shadow" / "A.class", true},  // not made yet
        {data, data / "patch" / "41" / "shadow", false},
        {data, data / "patch" / "42" / "shadow", true},
        {t.root() / "data-link", t.root() / "data-link" / "patch" / "40", true},
        {data, data / "patch" / ".." / ".." / "outside", false},
        {data, t.root() / "database", false},
        {data, data, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = check_inside(c.folder, c.path);
        EXPECT_EQ(bool(r), c.inside);
        if (!r) {
            EXPECT_NE(launch_error_text(r.error()).find(", outside "), std::string::npos);
        }
    }
}
#endif

TEST(FileHelpers, ReadRemoveEnsure) {
    test::TempHome t;
    auto missing = read_file(t.root() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::generic_category()));
    auto folder = read_file(t.root());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().value(), EISDIR);

    EXPECT_EQ(remove_file_if_present(t.root() / "nope").value(), ENOENT);
    ASSERT_TRUE(write_file_synced(t.root() / "f", "1"));
    EXPECT_FALSE(remove_file_if_present(t.root() / "f"));
    EXPECT_FALSE(fs::exists(t.root() / "f"));

    EXPECT_FALSE(ensure_dir(t.root() / "p" / "q" / "r"));
    EXPECT_TRUE(fs::is_directory(t.root() / "p" / "q" / "r"));
    EXPECT_FALSE(ensure_dir(t.root() / "p" / "q" / "r"));  // existing is fine
    ASSERT_TRUE(write_file_synced(t.root() / "file", "1"));
    EXPECT_TRUE(ensure_dir(t.root() / "file" / "sub"));
}

TEST(UnixMillis, Conversion) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_millis_of(epoch - seconds(1)), 0u);
    EXPECT_EQ(unix_millis_of(epoch - microseconds(1)), 0u);
    EXPECT_EQ(unix_millis_of(epoch), 0u);
    EXPECT_EQ(unix_millis_of(epoch + microseconds(900)), 0u);
    EXPECT_EQ(unix_millis_of(epoch + milliseconds(1)), 1u);
    EXPECT_EQ(unix_millis_of(epoch + microseconds(1999)), 1u);
    EXPECT_EQ(unix_millis_of(epoch + seconds(1741064767) + milliseconds(89)), 1741064767089u);
    const auto now = unix_millis_now();
    EXPECT_GT(now, 1700000000000u);
}

}  // namespace
