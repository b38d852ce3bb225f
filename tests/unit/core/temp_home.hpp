#pragma once
// A temporary HOME and XDG_DATA_HOME for tests that touch the data folder; restored and
// removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace cvh::test {

class EnvVar {
public:
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    void set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
    void unset() { ::unsetenv(name_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class TempHome {
public:
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cvh-core-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root_ = tmpl;
        home_.set((root_ / "home").string());
        xdg_.set((root_ / "data").string());
        std::filesystem::create_directories(root_ / "home");
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_dir() const { return root_ / "data" / "CorvanthLauncher"; }
    EnvVar& home() { return home_; }
    EnvVar& xdg() { return xdg_; }

private:
    std::filesystem::path root_;
    EnvVar home_{"HOME"};
    EnvVar xdg_{"XDG_DATA_HOME"};
};

}  // namespace cvh::test
