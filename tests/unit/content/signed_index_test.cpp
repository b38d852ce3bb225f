#include <gtest/gtest.h>

#include <variant>

#include "content/signed_index.hpp"
#include "content_support.hpp"
#include "steam_fixtures.hpp"

namespace cvh::content {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(Base64Strict, CanonicalFormOnly) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zg", std::nullopt},        // padding left out
        {"Zg=", std::nullopt},
        {"Zh==", std::nullopt},      // bits beyond the data
        {"Zm9=", std::nullopt},
        {"Zm9v\n", std::nullopt},    // line break
        {"Zm 9v", std::nullopt},
        {"-_-_", std::nullopt},      // URL-safe alphabet
        {"Zg==Zg==", std::nullopt},  // padding in the middle
        {"====", std::nullopt},
        {"Z===", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decode_base64_strict(c.text);
        ASSERT_EQ(got.has_value(), c.decoded.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(text_of(*got), *c.decoded) << c.text;
        }
    }
}

class Envelope : public ::testing::Test {
protected:
    cvh::testing::TempHome home;
    Signer signer;
    Signer other;
    const std::string payload = R"({"v":1,"seq":3,"pages":[]})";
};

TEST_F(Envelope, FormsAndDefects) {
    ASSERT_TRUE(signer.ok());
    const std::string p = base64(payload);
    const std::string s = base64(signer.sign(payload));
    const std::string sig_raw = signer.sign(payload);
    struct Case {
        std::string name;
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {"object", R"({"payload":")" + p + R"(","sig":")" + s + R"("})", true},
        {"keys reversed, extra key, white space", " \r\n\t{\"sig\":\"" + s + "\",\"x\":[1,{}],\"payload\":\"" + p + "\"}\n ", true},
        {"array", R"([")" + p + R"(",")" + s + R"("])", true},
        {"escaped text", R"({"payload":")" + p + R"(","sig":")" + s.substr(0, 1) + "\\u00" + to_hex(s.substr(1, 1)) +
                             s.substr(2) + R"("})", true},
        {"sig twice", R"({"payload":")" + p + R"(","sig":")" + s + R"(","sig":")" + s + R"("})", false},
        {"sig missing", R"({"payload":")" + p + R"("})", false},
        {"sig not text", R"({"payload":")" + p + R"(","sig":5})", false},
        {"three elements", R"([")" + p + R"(",")" + s + R"(",""])", false},
        {"one element", R"([")" + p + R"("])", false},
        {"text after", R"([")" + p + R"(",")" + s + R"("]x)", false},
        {"payload unpadded", R"({"payload":")" + p.substr(0, p.find('=')) + R"(","sig":")" + s + R"("})", false},
        {"sig with line break", R"({"payload":")" + p + R"(","sig":")" + s.substr(0, 40) + "\\n" + s.substr(40) + R"("})", false},
        {"sig of 63 bytes", R"({"payload":")" + p + R"(","sig":")" + base64(sig_raw.substr(0, 63)) + R"("})", false},
        {"sig of 65 bytes", R"({"payload":")" + p + R"(","sig":")" + base64(sig_raw + "x") + R"("})", false},
        {"other payload", R"({"payload":")" + base64(payload + " ") + R"(","sig":")" + s + R"("})", false},
        {"other key", other.envelope(payload), false},
        {"not JSON", "payload=" + p, false},
    };
    for (const auto& c : cases) {
        auto got = verify_signed_index(c.body, signer.public_hex());
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (got) {
            EXPECT_EQ(text_of(*got), payload) << c.name;
        } else {
            EXPECT_TRUE(std::holds_alternative<err::SignatureInvalid>(got.error())) << c.name;
        }
    }
}

TEST_F(Envelope, PrefixAndKeyMixUps) {
    ASSERT_TRUE(signer.ok());
    const std::string prefix = "cvh-films-index-v1:";
    ASSERT_EQ(prefix.size(), 19u);
    EXPECT_TRUE(verify_signed_index(signer.envelope(payload, prefix), signer.public_hex(), prefix));
    // Signed over the payload alone, checked as a films index.
    EXPECT_FALSE(verify_signed_index(signer.envelope(payload), signer.public_hex(), prefix));
    // Signed as a films index, checked as a press index.
    EXPECT_FALSE(verify_signed_index(signer.envelope(payload, prefix), signer.public_hex()));
    // A key that is not a key.
    EXPECT_FALSE(verify_signed_index(signer.envelope(payload), "zz" + signer.public_hex().substr(2)));
    EXPECT_FALSE(verify_signed_index(signer.envelope(payload), signer.public_hex().substr(2)));
}

TEST(EnvelopeStrict, SmallOrderPointsRefused) {
    // Key and R the neutral point and s = 0: the plain equation [s]B = R + [h]A holds for
    // any message, so only the strict check keeps this out.
    const std::string identity = "\x01" + std::string(31, '\0');
    const std::string key_hex = to_hex(identity);
    const std::string body =
        R"({"payload":")" + base64("{}") + R"(","sig":")" + base64(identity + std::string(32, '\0')) + R"("})";
    auto got = verify_signed_index(body, key_hex);
    ASSERT_FALSE(got);
    EXPECT_TRUE(std::holds_alternative<err::SignatureInvalid>(got.error()));
}

LauncherError refused(std::string_view t) { return err::Message{"refused: " + std::string(t)}; }

TEST(SeqGuard, SequenceRules) {
    cvh::testing::TempHome home;
    const fs::path file = home.home() / "security" / "press-seq.json";

    // No file: 0 passes and writes nothing; 1 creates the record.
    EXPECT_TRUE(check_seq_guard(file, 0, refused));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(check_seq_guard(file, 1, refused));
    EXPECT_EQ(read_bytes(file), "{\n  \"highestSeenSeq\": 1\n}");

    ASSERT_TRUE(check_seq_guard(file, 9, refused));
    // Equal passes without a write.
    const auto before = fs::last_write_time(file);
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    EXPECT_TRUE(check_seq_guard(file, 9, refused));
    EXPECT_EQ(fs::last_write_time(file), before);
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    // Lower is refused with both numbers and leaves the record.
    auto lower = check_seq_guard(file, 4, refused);
    ASSERT_FALSE(lower);
    EXPECT_EQ(launch_error_text(lower.error()), "refused: index 4 is older than 9, already seen");
    EXPECT_EQ(read_bytes(file), "{\n  \"highestSeenSeq\": 9\n}");
    // Higher is recorded; no temporary file is left beside it.
    EXPECT_TRUE(check_seq_guard(file, 18446744073709551615ull, refused));
    EXPECT_EQ(*read_seq_guard(file), 18446744073709551615ull);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(SeqGuard, ReadForms) {
    cvh::testing::TempHome home;
    const fs::path file = home.home() / "g.json";
    struct Case {
        std::string text;
        std::uint64_t value;
    };
    const Case cases[] = {
        {"[12]", 12},
        {"{\"other\":true,\"highestSeenSeq\":7}", 7},
        {" {\"highestSeenSeq\": 7}\n", 7},
        {"not json", 0},
        {"{\"highestSeenSeq\":7} x", 0},
        {"{\"highestSeenSeq\":-7}", 0},
        {"[12,13]", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        write_bytes(file, c.text);
        auto got = read_seq_guard(file);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.value) << c.text;
    }
    EXPECT_EQ(*read_seq_guard(home.home() / "missing.json"), 0u);
}

TEST(SeqGuard, DamagedRecordReseedsButUnreadableOneRefuses) {
    cvh::testing::TempHome home;
    const fs::path file = home.home() / "security" / "films-seq.json";
    write_bytes(file, "{\"highestSeenSeq\": 9");  // torn: counts as no record
    EXPECT_TRUE(check_seq_guard(file, 2, refused));
    EXPECT_EQ(*read_seq_guard(file), 2u);

    // A guard that is there but cannot be read must not count as 0.
    const fs::path blocked = home.home() / "security" / "blocked.json";
    fs::create_directories(blocked);
    auto got = check_seq_guard(blocked, 1, refused);
    ASSERT_FALSE(got);
    EXPECT_TRUE(std::holds_alternative<err::Io>(got.error()));
    EXPECT_FALSE(read_seq_guard(blocked));
}

}  // namespace
}  // namespace cvh::content
