#include <gtest/gtest.h>

#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <fstream>
#include <set>

#include "core/temp_siblings.hpp"
#include "temp_home.hpp"

namespace cvh {
namespace {

namespace fs = std::filesystem;

// Leftovers of the launcher's own pattern beside that file go, unless their writer still
// runs (it may be in the middle of its write).
TEST(TempSiblings, OnlyEndedWritersLeftoversOfThatFileGo) {
    test::TempHome home;
    const fs::path dir = home.root() / "install";
    fs::create_directories(dir / "ProjectZomboid64.json.5.6.tmp");  // a folder of that name
    const fs::path file = dir / "ProjectZomboid64.json";
    const std::string own = "ProjectZomboid64.json." + std::to_string(::getpid()) + ".0.tmp";
    const std::set<std::string> kept = {
        "ProjectZomboid64.json",
        "ProjectZomboid64.json.tmp",
        "ProjectZomboid64.json.12.tmp",
        "ProjectZomboid64.json.12.x.tmp",
        "ProjectZomboid64.json.-1.2.tmp",
        "ProjectZomboid64.json.1.2.tmp.bak",
        "ProjectZomboid64.json..2.tmp",
        "Other.json.1.2.tmp",
        "ProjectZomboid64.jsonx.1.2.tmp",
        own,  // this process may be writing it right now
#ifndef _WIN32
        "ProjectZomboid64.json.1.17.tmp",  // and so may a process that runs, another launcher's
#endif
    };
    // No process has an id this large.
    std::set<std::string> gone = {"ProjectZomboid64.json.99999999.0.tmp",
                                  "ProjectZomboid64.json.99999999999999999999.3.tmp"};
#ifndef _WIN32
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    gone.insert("ProjectZomboid64.json." + std::to_string(ended) + ".2.tmp");
#endif
    for (const auto& set : {kept, gone})
        for (const auto& name : set) std::ofstream(dir / name) << "x";
    std::set<std::string> expected = kept;
    expected.insert("ProjectZomboid64.json.5.6.tmp");
#ifndef _WIN32  // mingw's std::filesystem cannot make links
    fs::create_symlink(dir / "Other.json.1.2.tmp", dir / "ProjectZomboid64.json.7.7.tmp");
    expected.insert("ProjectZomboid64.json.7.7.tmp");
#endif

    EXPECT_EQ(remove_temp_siblings(file), gone.size());
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, expected);

    EXPECT_EQ(remove_temp_siblings(home.root() / "missing" / "ProjectZomboid64.json"), 0u);
}

}  // namespace
}  // namespace cvh
