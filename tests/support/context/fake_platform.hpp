/*
 * Lets a test script the system's answers and read back what was asked, without starting a program
 * or opening a link. The overrides, setters and getters share one mutex, so code under test may
 * call from its own threads meanwhile. Spawns and links are recorded before the preset answer is
 * given, so refused ones show up too. The getters return copies, which later calls do not change.
 */
#pragma once
// A platform for tests: it records what a body asked of the system (links opened,
// programs started) and answers process lists and short names as the test sets them.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"

namespace cvh::testing {

class FakePlatform final : public Platform {
public:
    struct Spawn {
        std::filesystem::path program;
        std::vector<std::string> args;
    };

    std::vector<ProcessEntry> processes() const override {
        std::lock_guard lock(m_);
        return processes_;
    }
    Result<std::uint32_t> spawn_detached(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) const override {
        std::lock_guard lock(m_);
        spawns_.push_back({program, args});
        if (!spawn_answer_) return fail(spawn_answer_.error());
        // Made from the record count after the push: the first spawn gets 1001, the second 1002.
        // Refused spawns count too, so a success after one refusal gets 1002.
        return static_cast<std::uint32_t>(1000 + spawns_.size());
    }
    std::optional<std::filesystem::path> short_path(const std::filesystem::path& path) const override {
        std::lock_guard lock(m_);
        // Without a function set, the path comes back unchanged. The function runs with the lock
        // held, so it must not call back into this object: the mutex is not recursive.
        return short_path_ ? short_path_(path) : std::optional<std::filesystem::path>(path);
    }
    bool game_needs_ascii_paths() const override {
        std::lock_guard lock(m_);
        return needs_ascii_;
    }
    Status open_uri(const std::string& uri) const override {
        std::lock_guard lock(m_);
        uris_.push_back(uri);
        return open_answer_;
    }

    void set_processes(std::vector<ProcessEntry> list) {
        std::lock_guard lock(m_);
        processes_ = std::move(list);
    }
    void set_needs_ascii_paths(bool on) {
        std::lock_guard lock(m_);
        needs_ascii_ = on;
    }
    void set_open_answer(Status s) {
        std::lock_guard lock(m_);
        open_answer_ = std::move(s);
    }
    void set_spawn_answer(Status s) {
        std::lock_guard lock(m_);
        spawn_answer_ = std::move(s);
    }
    void set_short_path(std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> f) {
        std::lock_guard lock(m_);
        short_path_ = std::move(f);
    }
    std::vector<std::string> uris() const {
        std::lock_guard lock(m_);
        return uris_;
    }
    std::vector<Spawn> spawns() const {
        std::lock_guard lock(m_);
        return spawns_;
    }

private:
    mutable std::mutex m_;
    std::vector<ProcessEntry> processes_;
    bool needs_ascii_ = true;  // as Windows: the strictest case
    Status open_answer_;
    Status spawn_answer_;
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> short_path_;
    // Mutable because the const overrides append to it.
    mutable std::vector<std::string> uris_;
    mutable std::vector<Spawn> spawns_;
};

}  // namespace cvh::testing
