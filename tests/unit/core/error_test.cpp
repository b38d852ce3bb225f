#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error.hpp"

using namespace cvh;

TEST(LauncherErrorText, VariantsReadAsThePlayerSeesThem) {
    struct Case {
        LauncherError error;
        std::string text;
    };
    const Case cases[] = {
        {err::ServerBuildMismatch{41, 42},
         "The server is running patch build 41, this launcher has build 42.\nThe server is probably mid-update. "
         "Try again in a few minutes."},
        {err::HttpStatus{"https://h/x", 503}, "https://h/x returned 503"},
        {err::HttpStatus{"https://h/y", 404}, "https://h/y returned 404"},
        {err::GameStartTimeout{120},
         "The game did not start within 120s. Your install has been restored.\nA common cause is a corrupted "
         "ProjectZomboid64.json -- try verifying the game files in Steam."},
        {err::Message{""}, ""},
        {err::Io{"disk full"}, "disk full"},
        {err::Message{"  as is  "}, "  as is  "},
        {err::NotAnInstall{"/games/pz"},
         "/games/pz\nis not a Project Zomboid install. In Steam, right-click Project Zomboid, choose Manage > "
         "Browse local files, and pick the folder that opens."},
        {err::HashMismatch{"a.jar", "00", "ff"}, "a.jar: expected sha256 00, got ff"},
        {err::ServerUnreachable{"timed out"}, "could not reach the server (timed out)"},
        {err::BadGameJson{"no classpath array"}, "ProjectZomboid64.json is not valid JSON: no classpath array"},
        {err::SignatureInvalid{}, "Payload signature check failed. Refusing to install unverified code."},
        {err::GameRunning{}, "Project Zomboid is already running. Quit it fully, then try again."},
        {err::SteamNotFound{}, "Steam is not installed, or steam.exe could not be located."},
    };
    for (const auto& c : cases) EXPECT_EQ(launch_error_text(c.error), c.text);
}

TEST(LauncherErrorText, ModUpdateLinesAreIndentedByNineSpaces) {
    auto text = launch_error_text(err::ModUpdateNotDownloaded{"Foo", "an unknown date", "2023-11-14 22:13 UTC"});
    EXPECT_EQ(text,
              "Steam has not downloaded the server's mod update yet: Foo.\n"
              "         Your copy is from an unknown date; the server is running the build published 2023-11-14 "
              "22:13 UTC.\n"
              "         The game would sit on the join screen with no explanation, so the launcher stopped here.\n"
              "         Leave Project Zomboid closed, let Steam finish the Workshop download, then press Play again.");
}

TEST(LauncherErrorText, RollbackReachesThePageAsOneStringWithItsFiveLines) {
    auto v = error_to_invoke_error(err::BuildRollback{40, 42});
    ASSERT_TRUE(v.is_string());
    auto s = v.get<std::string>();
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 4);
    EXPECT_TRUE(s.starts_with("The update server offered patch build 40, but this machine has already seen\nbuild 42."));
    EXPECT_TRUE(s.ends_with("build number and this will clear itself."));
}

TEST(LauncherErrorConversions, OsAndJsonForms) {
    EXPECT_EQ(launch_error_text(error_from_errno(EIO)), std::string(std::strerror(EIO)) + " (os error 5)");
    EXPECT_EQ(launch_error_text(error_from_io(std::error_code(ENOENT, std::generic_category()))),
              std::string(std::strerror(ENOENT)) + " (os error 2)");
    EXPECT_EQ(launch_error_text(error_from_json({"expected value", 3, 14})),
              "ProjectZomboid64.json is not valid JSON: expected value at line 3 column 14");
    EXPECT_EQ(launch_error_text(error_from_json_file("state.json", {"trailing characters", 1, 2})),
              "state.json is not valid JSON: trailing characters at line 1 column 2");
}
