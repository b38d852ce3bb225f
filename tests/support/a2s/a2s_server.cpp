#include "a2s_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace cvh::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kChallenge[4] = {0x11, 0x22, 0x33, 0x44};

void put_string(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

bool has_challenge(const Bytes& req, std::size_t at) {
    return req.size() >= at + 4 && std::equal(kChallenge, kChallenge + 4, req.begin() + static_cast<long>(at));
}

}  // namespace

A2sServer::A2sServer(A2sConfig config) : config_(std::move(config)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

A2sServer::~A2sServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void A2sServer::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        Bytes buf(2048);
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (n <= 0) continue;
        buf.resize(static_cast<std::size_t>(n));
        ++requests_;
        if (!config_.silent) reply(buf, &peer, peer_len);
    }
}

void A2sServer::reply(const Bytes& req, const void* peer, unsigned peer_len) {
    auto send = [&](const Bytes& datagram) {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, static_cast<const sockaddr*>(peer), peer_len);
    };
    auto send_payload = [&](const Bytes& payload) {
        Bytes whole{0xFF, 0xFF, 0xFF, 0xFF};
        whole.insert(whole.end(), payload.begin(), payload.end());
        if (config_.split_parts <= 1) return send(whole);
        const auto total = static_cast<std::size_t>(config_.split_parts);
        const std::size_t chunk = (whole.size() + total - 1) / total;
        std::vector<Bytes> parts;
        for (std::size_t i = 0; i < total; ++i) {
            Bytes d{0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, static_cast<std::uint8_t>(total),
                    static_cast<std::uint8_t>(i), 0xE0, 0x04};
            const std::size_t from = std::min(whole.size(), i * chunk);
            const std::size_t to = std::min(whole.size(), from + chunk);
            d.insert(d.end(), whole.begin() + static_cast<long>(from), whole.begin() + static_cast<long>(to));
            parts.push_back(std::move(d));
        }
        if (config_.reverse_parts) std::reverse(parts.begin(), parts.end());
        // Repeated before the reply is whole: a part that came again counts once.
        if (config_.repeat_part) parts.insert(parts.begin() + 1, parts.front());
        for (const auto& d : parts) send(d);
    };
    auto send_challenge = [&] {
        Bytes c{'A'};
        c.insert(c.end(), kChallenge, kChallenge + 4);
        send_payload(c);
    };
    if (req.size() < 5 || !std::equal(req.begin(), req.begin() + 4, Bytes{0xFF, 0xFF, 0xFF, 0xFF}.begin())) return;
    if (req[4] == 'T') {
        if (config_.raw_info) return send(*config_.raw_info);
        if (config_.challenge && !has_challenge(req, 25)) return send_challenge();
        Bytes info{'I', 17};
        put_string(info, config_.name);
        put_string(info, config_.map);
        put_string(info, config_.folder);
        put_string(info, config_.game);
        info.insert(info.end(), {0x00, 0x00, config_.players, config_.max_players, 0, 'd', 'l', 0, 0});
        put_string(info, config_.info_version);
        info.push_back(0);  // no extra data
        if (config_.info_cut) info.resize(std::min(info.size(), *config_.info_cut));
        return send_payload(info);
    }
    if (req[4] == 'V') {
        if (config_.challenge && !has_challenge(req, 5)) return send_challenge();
        const auto count = config_.claimed_rules.value_or(static_cast<std::uint16_t>(config_.rules.size()));
        Bytes rules{'E', static_cast<std::uint8_t>(count & 0xFF), static_cast<std::uint8_t>(count >> 8)};
        for (const auto& [k, v] : config_.rules) {
            put_string(rules, k);
            put_string(rules, v);
        }
        return send_payload(rules);
    }
}

}  // namespace cvh::testing
