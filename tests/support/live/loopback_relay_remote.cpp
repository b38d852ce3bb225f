// The loopback relay as the Windows tests see it: the relay itself runs in the Linux test
// host (host_main.cpp), and every call here is one question to it.
#include "loopback_relay.hpp"

#include "test_server_wire.hpp"

namespace cvh::test {

using nlohmann::json;

// The host's answer carries one id for the relay and its server, plus the port the server listens
// on. server_ is built from both as a handle to that hosted server, so this object starts no
// server of its own. Both fields are read with at(), so an answer lacking either one throws here
// rather than leaving a relay with id 0.
LoopbackRelay::LoopbackRelay(TestServer::Mode mode, std::uint64_t seg_ms) {
    const json r = ask_host({{"op", "relay"}, {"mode", mode == TestServer::Mode::Plain ? "plain" : "tls"}, {"seg_ms", seg_ms}});
    id_ = r.at("id").get<int>();
    server_ = std::make_unique<TestServer>(TestServer::Hosted{id_, r.at("port").get<std::uint16_t>(), mode});
}

// This body runs before server_ is destroyed, so the host hears that the relay ends while the
// handle still exists.
LoopbackRelay::~LoopbackRelay() { ask_host({{"op", "end_relay"}, {"id", id_}}); }

std::string LoopbackRelay::base_url() const { return server_->origin(); }
TestServer& LoopbackRelay::server() { return *server_; }

void LoopbackRelay::accept_token(std::string token) { ask_host({{"op", "relay_token"}, {"id", id_}, {"token", token}}); }

// Segment bytes travel as hex because a JSON string has to be valid UTF-8, which video data need
// not be.
void LoopbackRelay::publish(const std::string& stream, std::uint32_t seq, std::string bytes) {
    ask_host({{"op", "relay_publish"}, {"id", id_}, {"stream", stream}, {"seq", seq}, {"bytes", wire::to_hex(bytes)}});
}

void LoopbackRelay::end(const std::string& stream) { ask_host({{"op", "relay_end"}, {"id", id_}, {"stream", stream}}); }

// An absent "bytes" field means the relay holds no such segment. An empty segment still has the
// field, as "", so it comes back as an empty string and not as nullopt.
std::optional<std::string> LoopbackRelay::segment(const std::string& stream, std::uint32_t seq) const {
    const json r = ask_host({{"op", "relay_segment"}, {"id", id_}, {"stream", stream}, {"seq", seq}});
    if (!r.contains("bytes")) return std::nullopt;
    return wire::from_hex(r["bytes"].get<std::string>());
}

std::vector<std::uint32_t> LoopbackRelay::uploads(const std::string& stream) const {
    return ask_host({{"op", "relay_uploads"}, {"id", id_}, {"stream", stream}}).at("seqs").get<std::vector<std::uint32_t>>();
}

bool LoopbackRelay::ended(const std::string& stream) const {
    return ask_host({{"op", "relay_ended"}, {"id", id_}, {"stream", stream}}).at("ended").get<bool>();
}

std::size_t LoopbackRelay::end_requests(const std::string& stream) const {
    return ask_host({{"op", "relay_end_requests"}, {"id", id_}, {"stream", stream}}).at("n").get<std::size_t>();
}

}  // namespace cvh::test
