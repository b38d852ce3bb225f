#pragma once
// The Source-engine query (A2S_INFO, then A2S_RULES) of the community's game server, and
// the server the launcher talks to (the manifest's, or the player's override).

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/state.hpp"
#include "payload/manifest.hpp"

namespace cvh::play {

struct ServerTarget {
    std::string host;
    std::string label;
    std::uint16_t connect_port = 0;
    std::uint16_t query_port = 0;
    bool operator==(const ServerTarget&) const = default;
};

ServerTarget effective_server(const payload::ServerInfo& server, const State& state);

struct ServerQueryResult {
    std::string name;
    std::string map;
    std::uint8_t players = 0;
    std::uint8_t max_players = 0;
    std::string version;
    std::uint64_t ping_ms = 0;
    std::map<std::string, std::string> rules;  // byte order of the names
};

// A cursor over one reply. Every read stays inside the bytes the reply holds; reading past
// them is ServerUnreachable "short packet".
class A2sReader {
public:
    explicit A2sReader(std::span<const std::uint8_t> data) : data_(data) {}
    Result<std::uint8_t> byte();
    Result<std::uint16_t> u16();
    // Up to the next 00 byte (or the end), invalid UTF-8 replaced by U+FFFD.
    Result<std::string> string();
    bool at_end() const { return pos_ >= data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

std::vector<std::uint8_t> a2s_info_request();

// Each wait for a datagram is bounded by `budget`; a datagram that does not finish the
// reply starts a new wait, but one exchange never takes longer than eight budgets, so a
// server that keeps sending stray datagrams cannot hold the caller.
Result<ServerQueryResult> query_server_info(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds budget);

}  // namespace cvh::play
