/*
 * Answers game server queries on a loopback UDP socket from one background thread. The constructor
 * binds the socket and arms the first receive before it starts the thread; a datagram that arrives
 * is counted, copied and handed to reply, and then the next receive is armed. That order lets a
 * single buffer and peer address do for the whole server, since reply has finished with them by
 * then. The destructor stops the loop and joins the thread before the members it uses go away.
 */
#include "a2s_server.hpp"

#include <algorithm>

#include <asio.hpp>

namespace cvh::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kChallenge[4] = {0x11, 0x22, 0x33, 0x44};

void put_string(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

// Info requests carry the challenge at 25: four 0xFF bytes, 'T' and the 20 bytes of the query text
// with its zero. Rules requests carry it at 5, right after 'V'.
bool has_challenge(const Bytes& req, std::size_t at) {
    return req.size() >= at + 4 && std::equal(kChallenge, kChallenge + 4, req.begin() + static_cast<long>(at));
}

}  // namespace

struct A2sServer::Net {
    // Declared before the socket, which is built on it and must be destroyed first.
    asio::io_context io;
    asio::ip::udp::socket socket{io};
    asio::ip::udp::endpoint peer;  // of the datagram being answered
    Bytes buffer = Bytes(2048);
};

A2sServer::A2sServer(A2sConfig config) : config_(std::move(config)), net_(std::make_unique<Net>()) {
    net_->socket.open(asio::ip::udp::v4());
    net_->socket.bind({asio::ip::address_v4::loopback(), 0});
    port_ = net_->socket.local_endpoint().port();
    // Must come before run(), which returns at once when no work is pending.
    receive_next();
    thread_ = std::thread([this] { net_->io.run(); });
}

A2sServer::~A2sServer() {
    net_->io.stop();
    thread_.join();
}

void A2sServer::receive_next() {
    net_->socket.async_receive_from(asio::buffer(net_->buffer), net_->peer,
                                    [this](const asio::error_code& ec, std::size_t n) {
                                        if (ec == asio::error::operation_aborted) return;
                                        if (!ec && n > 0) {
                                            ++requests_;
                                            if (!config_.silent) reply(Bytes(net_->buffer.begin(), net_->buffer.begin() + static_cast<long>(n)));
                                        }
                                        receive_next();
                                    });
}

void A2sServer::reply(const Bytes& req) {
    auto send = [&](const Bytes& datagram) {
        asio::error_code ignored;
        net_->socket.send_to(asio::buffer(datagram), net_->peer, 0, ignored);
    };
    auto send_payload = [&](const Bytes& payload) {
        Bytes whole{0xFF, 0xFF, 0xFF, 0xFF};
        whole.insert(whole.end(), payload.begin(), payload.end());
        if (config_.split_parts <= 1) return send(whole);
        const auto total = static_cast<std::size_t>(config_.split_parts);
        // Rounds up so the parts hold the whole reply. A 9-byte challenge reply in 4 parts has
        // chunk 3 and sizes 3, 3, 3 and 0; the min calls below keep the empty part in range.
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
        // Reversing comes first, so with repeat_part also set it is the last part that goes out
        // twice.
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
        // Cuts before send_payload adds its four bytes, so a cut to 10 sends 14. The min keeps
        // resize from padding a shorter payload with zeros.
        if (config_.info_cut) info.resize(std::min(info.size(), *config_.info_cut));
        return send_payload(info);
    }
    if (req[4] == 'V') {
        if (config_.challenge && !has_challenge(req, 5)) return send_challenge();
        const auto count = config_.claimed_rules.value_or(static_cast<std::uint16_t>(config_.rules.size()));
        // The count goes low byte first: 300 is written as 0x2C, 0x01. The loop below writes the
        // real rules whatever count is claimed.
        Bytes rules{'E', static_cast<std::uint8_t>(count & 0xFF), static_cast<std::uint8_t>(count >> 8)};
        for (const auto& [k, v] : config_.rules) {
            put_string(rules, k);
            put_string(rules, v);
        }
        return send_payload(rules);
    }
}

}  // namespace cvh::testing
