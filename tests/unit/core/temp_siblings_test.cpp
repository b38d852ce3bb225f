#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>

#include "core/temp_siblings.hpp"
#include "temp_home.hpp"

namespace cvh {
namespace {

namespace fs = std::filesystem;

TEST(TempSiblings, OnlyTheLaunchersOwnPatternOfThatFileGoes) {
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
    };
    const std::set<std::string> gone = {"ProjectZomboid64.json.4242.0.tmp", "ProjectZomboid64.json.1.17.tmp"};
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
