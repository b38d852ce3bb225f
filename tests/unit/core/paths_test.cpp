#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include <sys/stat.h>

#include "core/paths.hpp"
#include "temp_home.hpp"

using namespace cvh;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<unreadable>");
}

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
