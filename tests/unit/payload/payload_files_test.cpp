#include <gtest/gtest.h>

#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include "payload/payload_files.hpp"
#include "payload/sha256.hpp"
#include "test_files.hpp"

namespace cvh::payload {
namespace {

using testing::write_bytes;

const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownDigestsWholeAndStreamed) {
    EXPECT_EQ(sha256_hex({}), kEmptySha);
    EXPECT_EQ(sha256_hex(testing::as_bytes("abc")), kAbcSha);
    Sha256 h;
    h.update(testing::as_bytes("a"));
    h.update(testing::as_bytes("bc"));
    EXPECT_EQ(h.hex_final(), kAbcSha);
    // A file longer than one read piece.
    testing::TempDir dir;
    std::string big(3 * (1 << 20) + 17, 'z');
    write_bytes(dir / "big", big);
    EXPECT_EQ(sha256_file_hex(dir / "big", big.size()), sha256_hex(testing::as_bytes(big)));
}

TEST(PayloadFiles, MatchOnlyExactSizeAndDigest) {
    testing::TempDir dir;
    write_bytes(dir / "abc", "abc");
    write_bytes(dir / "abd", "abd");
    write_bytes(dir / "abcd", "abcd");
    write_bytes(dir / "empty", "");
    std::filesystem::create_directories(dir / "folder");
    std::string upper = kAbcSha;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* file;
        PayloadFile entry;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"abc", {"abc", kAbcSha, 3}, true},
        {"abd", {"abd", kAbcSha, 3}, false},        // same size, one byte differs
        {"abcd", {"abcd", kAbcSha, 3}, false},      // one byte longer
        {"abc", {"abc", upper, 3}, false},          // upper-case digest never matches
        {"abc", {"abc", kAbcSha + "0", 3}, false},  // digest of another length
        {"empty", {"empty", kEmptySha, 0}, true},
        {"absent", {"absent", kEmptySha, 0}, false},
        {"folder", {"folder", kEmptySha, 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_matches_sha256(dir / c.file, c.entry), c.matches) << c.file;
        EXPECT_EQ(payload_file_missing(dir.path(), c.entry), !c.matches) << c.file;
    }
}

// A file that cannot be opened for reading: on Windows held open by another handle that
// shares nothing, elsewhere without permissions.
TEST(PayloadFiles, UnreadableFileDoesNotMatch) {
    testing::TempDir dir;
    write_bytes(dir / "locked", "abc");
#if defined(_WIN32)
    HANDLE held = ::CreateFileW((dir / "locked").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(file_matches_sha256(dir / "locked", {"locked", kAbcSha, 3}));
    ::CloseHandle(held);
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    ::chmod((dir / "locked").c_str(), 0);
    EXPECT_FALSE(file_matches_sha256(dir / "locked", {"locked", kAbcSha, 3}));
    ::chmod((dir / "locked").c_str(), 0600);
#endif
    EXPECT_TRUE(file_matches_sha256(dir / "locked", {"locked", kAbcSha, 3})) << "readable again";
}

TEST(PayloadFiles, NestedPathWithSlashesIsFoundInTheFolder) {
    testing::TempDir dir;
    write_bytes(dir.path() / "classes" / "zombie" / "a.class", "abc");
    EXPECT_FALSE(payload_file_missing(dir.path(), {"classes/zombie/a.class", kAbcSha, 3}));
}

TEST(PayloadFiles, UnsafePathCountsAsMissingWithoutReadingOutside) {
    testing::TempDir dir;
    write_bytes(dir / "outside", "abc");
    std::filesystem::create_directories(dir / "patch");
    EXPECT_TRUE(payload_file_missing(dir / "patch", {"../outside", kAbcSha, 3}));
    EXPECT_TRUE(payload_file_missing(dir / "patch", {(dir / "outside").string(), kAbcSha, 3}));
}

TEST(PayloadPath, OneCheckForReadingWritingAndUrls) {
    struct Case {
        std::string path;
        bool safe;
    };
    const std::vector<Case> cases = {
        {"a.class", true},
        {"classes/zombie/a.class", true},
        {"lib/x.jar", true},
        {"..foo/bar..", true},  // dots inside a name are fine
        {"a b/c+d.txt", true},
        {"", false},
        {"/etc/passwd", false},
        {"C:/Windows/x", false},
        {"c:x", false},
        {"//server/share/x", false},
        {"\\\\server\\share\\x", false},
        {"a\\b", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/./b", false},
        {"a/..", false},
        {"a/.", false},
        {"file.txt:stream", false},
        {std::string("a\0b", 3), false},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        auto check = check_payload_path(c.path);
        EXPECT_EQ(check.has_value(), c.safe) << c.path;
        EXPECT_EQ(payload_target(dir.path(), c.path).has_value(), c.safe) << c.path;
        EXPECT_EQ(payload_file_url("https://h/release", c.path).has_value(), c.safe) << c.path;
        if (!c.safe) {
            EXPECT_TRUE(launch_error_text(check.error()).starts_with("unsafe payload path in the manifest: "));
        }
    }
    EXPECT_EQ(launch_error_text(check_payload_path(std::string("a\0b", 3)).error()),
              "unsafe payload path in the manifest: a\\x00b");
}

TEST(PayloadPath, UrlEncodesEachSegment) {
    struct Case {
        const char* path;
        const char* url;
    };
    for (auto c : {Case{"a.class", "https://h/release/files/a.class"},
                   Case{"dir/sub/x-1_2~3.jar", "https://h/release/files/dir/sub/x-1_2~3.jar"},
                   Case{"a b/c?d#e%f", "https://h/release/files/a%20b/c%3Fd%23e%25f"},
                   Case{"caf\xc3\xa9.txt", "https://h/release/files/caf%C3%A9.txt"},
                   Case{"x+y&z=1", "https://h/release/files/x%2By%26z%3D1"}}) {
        auto url = payload_file_url("https://h/release", c.path);
        ASSERT_TRUE(url) << c.path;
        EXPECT_EQ(*url, c.url);
    }
}

}  // namespace
}  // namespace cvh::payload
