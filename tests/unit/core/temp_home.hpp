#pragma once
// A temporary folder holding a data folder and a game user folder for tests that touch
// them; removed afterwards. Bodies reach it through the folders of a Context.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "core/context.hpp"
#include "core/paths.hpp"

namespace cvh::test {

class TempHome {
public:
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cvh-core-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root_ = tmpl;
        std::filesystem::create_directories(root_ / "home");
        folders_.data = root_ / "data" / "CorvanthLauncher";
        folders_.game_user = root_ / "home" / "Zomboid";
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_dir() const { return folders_.data; }
    const Folders& folders() const { return folders_; }
    Context context() const {
        Context ctx;
        ctx.folders = folders_;
        return ctx;
    }

private:
    std::filesystem::path root_;
    Folders folders_;
};

// A file's bytes, or "<unreadable>", for comparing in a test.
inline std::string slurp(const std::filesystem::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<unreadable>");
}

}  // namespace cvh::test
