#pragma once
// A Source-engine query server for tests: answers A2S_INFO and A2S_RULES on 127.0.0.1
// UDP (port 0: the system picks), with or without challenges, in one datagram or split
// into parts sent in any order, cut short, or not at all. It stops by itself when it goes
// out of scope.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cvh::testing {

struct A2sConfig {
    std::string name = "Corvanth | Knox Country RP [EU] CVHPATCH-41";
    std::string map = "Muldraugh, KY";
    std::string folder = "zomboid";
    std::string game = "Project Zomboid";
    std::uint8_t players = 7;
    std::uint8_t max_players = 64;
    std::string info_version = "42.13.1";  // the A2S_INFO version string, not a rule
    std::vector<std::pair<std::string, std::string>> rules = {
        {"description", "Corvanth RP CVHPATCH-41"}, {"cvhws", "1765000000"}, {"version", "42.13.1"}};
    bool challenge = true;
    int split_parts = 0;         // above 1: every reply in this many split datagrams
    bool reverse_parts = false;  // split parts sent last first
    bool repeat_part = false;    // the first split part sent twice
    bool silent = false;         // never answers
    std::optional<std::size_t> info_cut;           // the A2S_INFO payload cut to this many bytes
    std::optional<std::uint16_t> claimed_rules;    // the rule count written, in place of the real one
    std::optional<std::vector<std::uint8_t>> raw_info;  // sent as is for every A2S_INFO request
};

class A2sServer {
public:
    explicit A2sServer(A2sConfig config = {});
    ~A2sServer();
    A2sServer(const A2sServer&) = delete;
    A2sServer& operator=(const A2sServer&) = delete;

    std::uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    struct Net;  // the socket and its event loop
    void receive_next();
    void reply(const std::vector<std::uint8_t>& request);

    A2sConfig config_;
    std::unique_ptr<Net> net_;
    std::uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace cvh::testing
