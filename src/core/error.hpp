#pragma once
// The launcher's one error type. Every failure the player can see is one of these
// variants; its text (launch_error_text) is all that ever leaves the process.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

namespace cvh {

namespace err {
struct GameNotFound {};
struct NotAnInstall { std::string folder; };
struct GameRunning {};
struct SteamNotFound {};
struct GameVersionMismatch { std::string found; std::string expected; };
struct ServerBuildMismatch { std::uint64_t server_build; std::uint64_t launcher_build; };
struct ModUpdateNotDownloaded { std::string mods; std::string local_date; std::string server_date; };
struct WorkshopBusy { std::string mods; };
struct ServerModOutdated { std::string mods; std::string loaded_at; };
struct HttpStatus { std::string url; std::uint16_t status; };
struct SignatureInvalid {};
struct BuildRollback { std::uint64_t offered; std::uint64_t seen; };
struct HashMismatch { std::string file; std::string expected; std::string found; };
struct GameStartTimeout { std::uint64_t seconds; };
struct NonAsciiPath { std::string folder; };
struct BadGameJson { std::string detail; };
struct ServerUnreachable { std::string reason; };
struct Io { std::string text; };
struct Message { std::string text; };
// A fault below HTTP (name resolution, connection, TLS, time-out, a broken body). Its
// text reads "network: {detail}"; the retry rule of downloads tests for this variant.
struct Network { std::string detail; };
}  // namespace err

using LauncherError = std::variant<
    err::GameNotFound, err::NotAnInstall, err::GameRunning, err::SteamNotFound,
    err::GameVersionMismatch, err::ServerBuildMismatch, err::ModUpdateNotDownloaded,
    err::WorkshopBusy, err::ServerModOutdated, err::HttpStatus, err::SignatureInvalid,
    err::BuildRollback, err::HashMismatch, err::GameStartTimeout, err::NonAsciiPath,
    err::BadGameJson, err::ServerUnreachable, err::Io, err::Message, err::Network>;

template <class T>
using Result = std::expected<T, LauncherError>;
using Status = Result<void>;

// A failure of a JSON reader or writer, with the position where it was found
// (line and column count from 1; 0 means the failure has no position).
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
};

// The player's text of an error.
std::string launch_error_text(const LauncherError& e);

// The value a failing command answers the page with: a JSON string, nothing else.
nlohmann::ordered_json error_to_invoke_error(const LauncherError& e);

LauncherError user_message_error(std::string text);

// "{message} (os error {code})"; an error code of 0 gives the bare message.
LauncherError error_from_io(const std::error_code& ec);
// From an errno value, as left by a failed system call.
LauncherError error_from_errno(int errno_value);
// An error that carries its own message (no OS code).
LauncherError error_from_io_message(std::string message);

// "{message} at line {line} column {column}" (or the message alone without a position),
// as BadGameJson. For the game's ProjectZomboid64.json.
LauncherError error_from_json(const JsonError& e);
// The same text, but naming the launcher's own file instead of the game's.
LauncherError error_from_json_file(std::string_view file_name, const JsonError& e);
std::string json_error_text(const JsonError& e);

// Shorthand for std::unexpected(LauncherError{...}).
inline std::unexpected<LauncherError> fail(LauncherError e) { return std::unexpected(std::move(e)); }

bool is_network_error(const LauncherError& e);

}  // namespace cvh

// Propagates a failed Result: CVH_TRY(expr) evaluates expr once and returns its error from
// the enclosing function (which must answer a Result); on success it is the value (for
// Result<void>, nothing). A GNU statement expression, as g++ and clang have it.
#define CVH_TRY(expr)                                                    \
    ({                                                                   \
        auto&& cvh_try_result_ = (expr);                                 \
        if (!cvh_try_result_) return ::cvh::fail(std::move(cvh_try_result_).error()); \
        ::cvh::detail::try_value(std::move(cvh_try_result_));            \
    })

namespace cvh::detail {
template <class T>
T try_value(std::expected<T, LauncherError>&& r) { return std::move(*r); }
inline void try_value(std::expected<void, LauncherError>&&) {}

}  // namespace cvh
