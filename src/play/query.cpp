#include "play/query.hpp"

#include <array>
#include <optional>

#include <asio.hpp>

#include "core/utf8.hpp"

namespace cvh::play {

namespace {

using Bytes = std::vector<std::uint8_t>;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveBuffer = 4096;
constexpr int kExchangeBudgets = 8;

LauncherError unreachable(std::string reason) { return err::ServerUnreachable{std::move(reason)}; }

std::string lossy_utf8(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t n = utf8_sequence_length(raw, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_split(std::span<const std::uint8_t> d) {
    return d.size() >= 4 && d[0] == 0xFE && d[1] == 0xFF && d[2] == 0xFF && d[3] == 0xFF;
}

class Exchange {
public:
    Exchange(asio::io_context& io, udp::socket& socket, std::chrono::milliseconds budget)
        : io_(io), socket_(socket), budget_(budget) {}

    // One request and its reply's payload.
    Result<Bytes> run(const Bytes& request) {
        asio::error_code ec;
        socket_.send(asio::buffer(request), 0, ec);
        if (ec) return fail(unreachable(ec.message()));
        std::map<std::uint8_t, Bytes> parts;
        bool split_seen = false;
        const auto hard_end = Clock::now() + budget_ * kExchangeBudgets;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hard_end - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) return fail(unreachable("timed out"));
            auto datagram = CVH_TRY(receive(std::min(budget_, left)));
            std::span<const std::uint8_t> d(datagram);
            if (d.size() < 5) continue;
            if (is_split(d)) {
                if (d.size() < 12) continue;
                split_seen = true;
                const std::uint8_t total = d[8];
                const std::uint8_t number = d[9];
                // A part numbered beyond the total it announces is a lie; it cannot
                // belong to any whole reply.
                if (number >= total) continue;
                parts[number] = Bytes(d.begin() + 12, d.end());
                if (parts.size() != total) continue;
                Bytes joined;
                for (auto& [_, part] : parts) joined.insert(joined.end(), part.begin(), part.end());
                if (joined.size() >= 4) joined.erase(joined.begin(), joined.begin() + 4);
                return joined;
            }
            if (split_seen) continue;
            return Bytes(d.begin() + 4, d.end());
        }
    }

private:
    Result<Bytes> receive(std::chrono::milliseconds wait) {
        std::array<std::uint8_t, kReceiveBuffer> buffer;
        std::optional<asio::error_code> received;
        std::size_t length = 0;
        bool timed_out = false;
        asio::steady_timer timer(io_, wait);
        socket_.async_receive(asio::buffer(buffer), [&](const asio::error_code& ec, std::size_t n) {
            received = ec;
            length = n;
            timer.cancel();
        });
        timer.async_wait([&](const asio::error_code& ec) {
            if (ec) return;
            timed_out = true;
            socket_.cancel();
        });
        io_.restart();
        io_.run();
        if (timed_out) return fail(unreachable("timed out"));
        if (received && *received) return fail(unreachable(received->message()));
        return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(length, buffer.size())));
    }

    asio::io_context& io_;
    udp::socket& socket_;
    std::chrono::milliseconds budget_;
};

Bytes rules_request(std::span<const std::uint8_t, 4> challenge) {
    Bytes r;
    r.reserve(9);
    for (std::uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0x56}) r.push_back(b);
    for (std::uint8_t b : challenge) r.push_back(b);
    return r;
}

// One request, answered again once when the server hands out a challenge.
Result<Bytes> with_challenge(Exchange& exchange, char kind) {
    const std::array<std::uint8_t, 4> none{0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes first = kind == 'T' ? a2s_info_request() : rules_request(none);
    Bytes payload = CVH_TRY(exchange.run(first));
    if (payload.size() >= 5 && payload[0] == 'A') {
        std::array<std::uint8_t, 4> challenge{payload[1], payload[2], payload[3], payload[4]};
        Bytes again = kind == 'T' ? a2s_info_request() : rules_request(challenge);
        if (kind == 'T')
            for (std::uint8_t b : challenge) again.push_back(b);
        return exchange.run(again);
    }
    return payload;
}

std::map<std::string, std::string> read_rules(const Bytes& payload) {
    std::map<std::string, std::string> rules;
    A2sReader r(payload);
    auto head = r.byte();
    if (!head || *head != 'E') return rules;
    auto count = r.u16();
    if (!count) return rules;
    for (unsigned left = *count; left > 0 && !r.at_end(); --left) {
        auto name = r.string();
        if (!name) break;
        auto value = r.string();
        if (!value) break;
        rules[*name] = *value;
    }
    return rules;
}

}  // namespace

ServerTarget effective_server(const payload::ServerInfo& server, const State& state) {
    if (!state.server_override) return {server.host, server.name, server.connect_port, server.query_port};
    const auto& o = *state.server_override;
    return {o.host, server.name + " [override]", o.connect_port, o.query_port};
}

Result<std::uint8_t> A2sReader::byte() {
    if (pos_ >= data_.size()) return fail(unreachable("short packet"));
    return data_[pos_++];
}

Result<std::uint16_t> A2sReader::u16() {
    if (data_.size() - std::min(pos_, data_.size()) < 2) return fail(unreachable("short packet"));
    const std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

Result<std::string> A2sReader::string() {
    if (pos_ >= data_.size()) return fail(unreachable("short packet"));
    std::size_t end = pos_;
    while (end < data_.size() && data_[end] != 0) ++end;
    std::string raw(reinterpret_cast<const char*>(data_.data() + pos_), end - pos_);
    pos_ = end < data_.size() ? end + 1 : end;
    return lossy_utf8(raw);
}

Bytes a2s_info_request() {
    Bytes r;
    r.reserve(29);
    for (std::uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0x54}) r.push_back(b);
    for (char c : std::string_view("Source Engine Query")) r.push_back(static_cast<std::uint8_t>(c));
    r.push_back(0);
    return r;
}

Result<ServerQueryResult> query_server_info(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds budget) {
    const auto start = Clock::now();
    asio::io_context io;
    udp::socket socket(io);
    asio::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return fail(unreachable(ec.message()));

    const std::string where = host + ":" + std::to_string(port);
    udp::resolver resolver(io);
    auto found = resolver.resolve(udp::v4(), host, std::to_string(port), ec);
    if (ec) return fail(unreachable(where + ": " + ec.message()));
    bool connected = false;
    std::string last_error = "could not resolve to any address";
    for (const auto& entry : found) {
        socket.connect(entry.endpoint(), ec);
        if (!ec) {
            connected = true;
            break;
        }
        last_error = ec.message();
    }
    if (!connected) return fail(unreachable(where + ": " + last_error));

    Exchange exchange(io, socket, budget);
    const Bytes info = CVH_TRY(with_challenge(exchange, 'T'));
    ServerQueryResult out;
    out.ping_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    A2sReader r(info);
    const std::uint8_t kind = CVH_TRY(r.byte());
    if (kind != 'I') return fail(unreachable("unexpected A2S_INFO reply"));
    CVH_TRY(r.byte());  // protocol
    out.name = CVH_TRY(r.string());
    out.map = CVH_TRY(r.string());
    CVH_TRY(r.string());  // folder
    CVH_TRY(r.string());  // game
    CVH_TRY(r.u16());     // app id
    out.players = CVH_TRY(r.byte());
    out.max_players = CVH_TRY(r.byte());

    if (auto rules = with_challenge(exchange, 'V')) out.rules = read_rules(*rules);
    if (auto v = out.rules.find("version"); v != out.rules.end()) out.version = v->second;
    return out;
}

}  // namespace cvh::play
