#pragma once
// What the bootstrap mod reported about the join, turned into what the player sees and
// what the launcher remembers about the account and its role.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/context.hpp"
#include "core/session_log.hpp"
#include "core/state.hpp"
#include "play/process.hpp"

namespace cvh::play {

struct JoinResult {
    std::string code;
    std::string detail;
    bool operator==(const JoinResult&) const = default;
};

struct RoleReport {
    bool grants_debug = false;
    std::string name;
    bool operator==(const RoleReport&) const = default;
};

struct JoinOutcome {
    std::optional<std::string> join_error;
    std::optional<std::string> bound_username;
    bool operator==(const JoinOutcome&) const = default;
};

// The handoff files are the game's answer for one session only: a file last written
// before `session_start` (left from an earlier session, its delete having failed) is no
// answer. Without a start every file counts.
using SessionStart = std::optional<std::chrono::system_clock::time_point>;

std::optional<JoinResult> read_join_result(const Folders& folders, SessionStart session_start = std::nullopt);
std::optional<RoleReport> read_role_report(const Folders& folders, SessionStart session_start = std::nullopt);

std::optional<std::string> join_result_message(const JoinResult& result);

// Polls the game and result.txt until the game is gone for good; a refused join is shown
// at once as "join-failed". Ends early when the session is stopped.
void watch_join_outcome(const Context& ctx, ProcessWatch& watch, std::optional<std::string>& last_code,
                        ProgressSink& progress, SessionStart session_start = std::nullopt);

Status apply_role_report(const Context& ctx, State& state, SessionStart session_start = std::nullopt);
Result<JoinOutcome> apply_join_outcome(const Context& ctx, State& state, const std::optional<JoinResult>& result);

}  // namespace cvh::play
