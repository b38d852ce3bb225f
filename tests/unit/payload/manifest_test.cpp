#include <gtest/gtest.h>

#include <string>

#include "payload/manifest.hpp"
#include "test_files.hpp"

namespace cvh::payload {
namespace {

const std::string kSha = "ab" + std::string(62, '0');
const std::string kServer = R"({"host":"play.example","connectPort":16261,"queryPort":16262,"name":"Corvanth"})";
const std::string kFile = R"({"path":"a.class","sha256":"x","size":3})";

// The seven required keys, with `extra` members appended inside the object.
std::string manifest_with(const std::string& extra = "") {
    return R"({"schema":1,"build":42,"builtAgainstJarSha256":")" + kSha +
           R"(","classReleaseTarget":17,"server":)" + kServer + R"(,"requiredServerBuild":42,"files":[)" + kFile +
           "]" + extra + "}";
}
// The seven required values as an array, with `extra` elements appended.
std::string manifest_array(const std::string& extra = "") {
    return "[1,42,\"" + kSha + "\",17," + kServer + ",42,[" + kFile + "]" + extra + "]";
}

Result<Manifest> parse(const std::string& text) { return parse_manifest(testing::as_bytes(text)); }

std::string error_of(const std::string& text) {
    auto m = parse(text);
    if (m) return "parsed";
    std::string t = launch_error_text(m.error());
    const std::string prefix = "manifest.json is not valid JSON: ";
    EXPECT_TRUE(t.starts_with(prefix)) << t;
    t.erase(0, prefix.size());
    return t.substr(0, t.find(" at line "));  // positions are the reader's business
}

Manifest minimal() {
    Manifest m;
    m.schema = 1;
    m.build = 42;
    m.built_against_jar_sha256 = kSha;
    m.class_release_target = 17;
    m.server = {"play.example", 16261, 16262, "Corvanth"};
    m.required_server_build = 42;
    m.files = {{"a.class", "x", 3}};
    return m;
}

TEST(Manifest, RequiredKeysAloneGiveEmptyDefaultsInBothForms) {
    auto obj = parse(manifest_with());
    ASSERT_TRUE(obj) << launch_error_text(obj.error());
    EXPECT_EQ(*obj, minimal());
    auto arr = parse(manifest_array());
    ASSERT_TRUE(arr) << launch_error_text(arr.error());
    EXPECT_EQ(*arr, minimal());
}

TEST(Manifest, EveryFieldInBothForms) {
    const std::string rest =
        R"(,"serverFiles":[["s.jar","y",9]],"mods":[{"id":"1","name":"One","timeUpdated":1700000000},["2","Two"]],)"
        R"("collectionId":"99","collectionName":"Pack","collectionMods":[["3","Three",null]],)"
        R"("newsUrl":"https://news","links":{"discord":"d","website":"w","tiktok":"t","youtube":"y"},)"
        R"("performanceProfile":{"b":"1","a":"2","b":"3"}})";
    Manifest want = minimal();
    want.server_files = {{"s.jar", "y", 9}};
    want.mods = {{"1", "One", 1700000000}, {"2", "Two", std::nullopt}};
    want.collection_id = "99";
    want.collection_name = "Pack";
    want.collection_mods = {{"3", "Three", std::nullopt}};
    want.news_url = "https://news";
    want.links = {"d", "w", "t", "y"};
    want.performance_profile = {{"a", "2"}, {"b", "3"}};  // a repeated key keeps the later value

    auto obj = parse(manifest_with(rest.substr(0, rest.size() - 1)));
    ASSERT_TRUE(obj) << launch_error_text(obj.error());
    EXPECT_EQ(*obj, want);
    EXPECT_EQ(obj->performance_profile.begin()->first, "a");

    auto arr = parse(manifest_array(
        R"(,[["s.jar","y",9]],[{"id":"1","name":"One","timeUpdated":1700000000},["2","Two"]],"99","Pack",)"
        R"([["3","Three",null]],"https://news",["d","w","t","y"],{"b":"1","a":"2","b":"3"})"));
    ASSERT_TRUE(arr) << launch_error_text(arr.error());
    EXPECT_EQ(*arr, want);
}

TEST(Manifest, LinksAndModEntryForms) {
    struct Case {
        std::string extra;
        Links links;
    };
    for (const auto& c : {Case{"", {}}, Case{R"(,"links":{})", {}}, Case{R"(,"links":[])", {}},
                          Case{R"(,"links":["d"])", {"d", "", "", ""}},
                          Case{R"(,"links":{"discord":"d"})", {"d", "", "", ""}}}) {
        auto m = parse(manifest_with(c.extra));
        ASSERT_TRUE(m) << c.extra << ": " << launch_error_text(m.error());
        EXPECT_EQ(m->links, c.links) << c.extra;
    }
    auto m = parse(manifest_with(R"(,"mods":[{"id":"1","name":"x","timeUpdated":null},{"id":"2","name":"y"}])"));
    ASSERT_TRUE(m) << launch_error_text(m.error());
    EXPECT_EQ(m->mods[0].time_updated, std::nullopt);
    EXPECT_EQ(m->mods[1].time_updated, std::nullopt);
}

TEST(Manifest, WidthLimits) {
    auto with_port = [](const std::string& port) {
        std::string t = manifest_with();
        return t.replace(t.find("16261"), 5, port);
    };
    auto with_build = [](const std::string& build) {
        std::string t = manifest_with();
        return t.replace(t.find("\"build\":42") + 8, 2, build);
    };
    auto port_ok = parse(with_port("65535"));
    ASSERT_TRUE(port_ok);
    EXPECT_EQ(port_ok->server.connect_port, 65535);
    auto build_ok = parse(with_build("18446744073709551615"));
    ASSERT_TRUE(build_ok);
    EXPECT_EQ(build_ok->build, 18446744073709551615ull);

    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {with_port("65536"), "invalid value: integer `65536`, expected u16"},
        {with_port("-1"), "invalid value: integer `-1`, expected u16"},
        {with_port("27015.0"), "invalid type: floating point `27015.0`, expected u16"},
        {with_port("2e3"), "invalid type: floating point `2000.0`, expected u16"},
        {with_build("-5"), "invalid value: integer `-5`, expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
    // One past u64 is read as a floating-point number (its digits are the reader's).
    auto beyond = error_of(with_build("18446744073709551616"));
    EXPECT_TRUE(beyond.starts_with("invalid type: floating point `")) << beyond;
    EXPECT_TRUE(beyond.ends_with("`, expected u64")) << beyond;
}

TEST(Manifest, RefusedInputs) {
    std::string schema_string = manifest_with();
    schema_string.replace(schema_string.find("\"schema\":1") + 9, 1, "\"1\"");
    std::string no_build = manifest_with();
    no_build.replace(no_build.find("\"build\""), 7, "\"Build\"");
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{}", "missing field `schema`"},
        {"", "EOF while parsing a value"},
        {"  \n", "EOF while parsing a value"},
        {"\xEF\xBB\xBF" + manifest_with(), "expected value"},
        {manifest_with() + " x", "trailing characters"},
        {manifest_with(R"(,"build":42)"), "duplicate field `build`"},
        {no_build, "missing field `build`"},  // a key in another case is just unknown
        {schema_string, "invalid type: string \"1\", expected u32"},
        {manifest_with(R"(,"collectionId":null)"), "invalid type: null, expected a string"},
        {manifest_with(R"(,"links":null)"), "invalid type: null, expected struct Links"},
        {manifest_with(R"(,"mods":{})"), "invalid type: map, expected a sequence"},
        {manifest_with(R"(,"mods":[["1"]])"), "invalid length 1, expected struct ModEntry with 3 elements"},
        {manifest_with(R"(,"mods":[{"id":"1","name":"x","timeUpdated":null,"timeUpdated":null}])"),
         "duplicate field `timeUpdated`"},
        {manifest_with(R"(,"serverFiles":[["a","b"]])"), "invalid length 2, expected struct PayloadFile with 3 elements"},
        {manifest_with(R"(,"serverFiles":[["a","b",1],])"), "trailing comma"},
        {manifest_with(R"(,"performanceProfile":{"a":2})"), "invalid type: integer `2`, expected a string"},
        {manifest_with(R"(,"performanceProfile":[])"), "invalid type: sequence, expected a map"},
        {"[1,42,\"" + kSha + "\",17," + kServer + ",42]", "invalid length 6, expected struct Manifest with 15 elements"},
        {manifest_array(R"(,[],[],"","",[],"",{},{},"extra")"), "trailing characters"},
        {"\"manifest\"", "invalid type: string \"manifest\", expected struct Manifest"},
        {R"({"schema":1,"build":1,"schema":2})", "duplicate field `schema`"},  // before the missing keys
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(Manifest, UnknownKeysAreSkippedHoweverDeep) {
    std::string deep = std::string(1000, '[') + std::string(1000, ']');
    auto m = parse(manifest_with(R"(,"extra":{"a":[1,{"b":null}]},"deep":)" + deep + R"(,"extra":1)"));
    ASSERT_TRUE(m) << launch_error_text(m.error());
    EXPECT_EQ(*m, minimal());
    EXPECT_EQ(error_of(manifest_with(R"(,"bad":[1,})")), "expected value");
}

TEST(Manifest, ErrorCarriesThePosition) {
    auto m = parse("\xEF\xBB\xBF{}");
    ASSERT_FALSE(m);
    EXPECT_EQ(launch_error_text(m.error()), "manifest.json is not valid JSON: expected value at line 1 column 1");
}

}  // namespace
}  // namespace cvh::payload
