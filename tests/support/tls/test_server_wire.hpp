#pragma once
// How the Windows tests reach the test servers, which stay Linux programs there: the
// host (host_main.cpp, a Linux program that tests/windows/with_test_server.sh starts
// beside each Windows test) runs TestServer and ConnectProxy objects for a client in the
// Windows test (test_server_remote.cpp), and runs the Linux peers those tests read
// their files with (sqlite3), the pictures of their press pages (ffmpeg), the signer of
// their launcher releases (minisign) and the live tests' loopback relay
// (tests/support/live/loopback_relay.hpp). One JSON
// object a line each way; bodies travel as hex, since they may be any bytes.

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "test_server.hpp"

namespace cvh::test::wire {

inline std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

inline std::string from_hex(std::string_view hex) {
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(v(hex[2 * i]) << 4 | v(hex[2 * i + 1]));
    return out;
}

inline nlohmann::json to_json(const Reply& r) {
    nlohmann::json j = {{"status", r.status},
                        {"body", to_hex(r.body)},
                        {"headers", r.headers},
                        {"head_delay_ms", r.head_delay.count()},
                        {"drip_bytes", r.drip_bytes},
                        {"drip_interval_ms", r.drip_interval.count()},
                        {"no_content_length", r.no_content_length},
                        {"echo_request", r.echo_request}};
    if (r.stall_after) j["stall_after"] = *r.stall_after;
    if (r.close_after) j["close_after"] = *r.close_after;
    if (r.content_length) j["content_length"] = *r.content_length;
    if (r.pattern_size) j["pattern_size"] = *r.pattern_size;
    return j;
}

inline Reply reply_from_json(const nlohmann::json& j) {
    Reply r;
    r.status = j.at("status").get<std::uint16_t>();
    r.body = from_hex(j.at("body").get<std::string>());
    r.headers = j.at("headers").get<HeaderList>();
    r.head_delay = std::chrono::milliseconds(j.at("head_delay_ms").get<long long>());
    r.drip_bytes = j.at("drip_bytes").get<std::size_t>();
    r.drip_interval = std::chrono::milliseconds(j.at("drip_interval_ms").get<long long>());
    r.no_content_length = j.at("no_content_length").get<bool>();
    r.echo_request = j.at("echo_request").get<bool>();
    if (j.contains("stall_after")) r.stall_after = j["stall_after"].get<std::size_t>();
    if (j.contains("close_after")) r.close_after = j["close_after"].get<std::size_t>();
    if (j.contains("content_length")) r.content_length = j["content_length"].get<std::uint64_t>();
    if (j.contains("pattern_size")) r.pattern_size = j["pattern_size"].get<std::uint64_t>();
    return r;
}

inline nlohmann::json to_json(const RecordedRequest& r) {
    return {{"method", r.method}, {"target", r.target}, {"headers", r.headers}, {"body", to_hex(r.body)}};
}

inline RecordedRequest request_from_json(const nlohmann::json& j) {
    RecordedRequest r;
    r.method = j.at("method").get<std::string>();
    r.target = j.at("target").get<std::string>();
    r.headers = j.at("headers").get<HeaderList>();
    r.body = from_hex(j.at("body").get<std::string>());
    return r;
}

}  // namespace cvh::test::wire

#ifdef _WIN32
namespace cvh::test {
// Asks the host one question (the Windows client's side); a failed answer aborts.
nlohmann::json ask_host(const nlohmann::json& question);
}  // namespace cvh::test
#endif
