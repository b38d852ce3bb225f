#pragma once
// Request paths of the test page (tests/unit/shell/page) and what the origin answers for
// them: the origin of each window is checked against the same table. The fixtures are read
// where they lie (under Wine too, which sees the build machine's folders).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace cvh::shell::test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct AssetCase {
    const char* path;
    const char* file;  // under the test page folder
    const char* type;
};

inline constexpr AssetCase kAssetCases[] = {
    {"/index.html", "index.html", "text/html"},
    {"", "index.html", "text/html"},
    {"/", "index.html", "text/html"},
    {"index.html", "index.html", "text/html"},
    {"/test.js", "test.js", "text/javascript"},
    {"/style.css", "style.css", "text/css"},
    {"/about", "about.html", "text/html"},
    {"/sub", "sub/index.html", "text/html"},
    {"/sub/index.html", "sub/index.html", "text/html"},
    {"/missing", "index.html", "text/html"},
    {"/missing/deeper.js", "index.html", "text/html"},
    {"/TEST.JS", "index.html", "text/html"},  // keys are matched exactly
};

}  // namespace cvh::shell::test
