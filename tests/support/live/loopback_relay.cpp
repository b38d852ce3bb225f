#include "loopback_relay.hpp"

#include <string_view>

namespace cvh::test {

LoopbackRelay::LoopbackRelay(TestServer::Mode mode, std::uint64_t seg_ms) : seg_ms_(seg_ms), server_(mode) {
    server_.handle([this](const RecordedRequest& r) { return answer(r); });
}

LoopbackRelay::~LoopbackRelay() = default;

std::string LoopbackRelay::base_url() const { return server_.origin(); }
TestServer& LoopbackRelay::server() { return server_; }

void LoopbackRelay::accept_token(std::string token) {
    std::lock_guard l(m_);
    tokens_.insert(std::move(token));
}

void LoopbackRelay::publish(const std::string& stream, std::uint32_t seq, std::string bytes) {
    std::lock_guard l(m_);
    streams_[stream].segments[seq] = std::move(bytes);
}

void LoopbackRelay::end(const std::string& stream) {
    std::lock_guard l(m_);
    streams_[stream].ended = true;
}

std::optional<std::string> LoopbackRelay::segment(const std::string& stream, std::uint32_t seq) const {
    std::lock_guard l(m_);
    auto s = streams_.find(stream);
    if (s == streams_.end()) return std::nullopt;
    auto g = s->second.segments.find(seq);
    if (g == s->second.segments.end()) return std::nullopt;
    return g->second;
}

std::vector<std::uint32_t> LoopbackRelay::uploads(const std::string& stream) const {
    std::lock_guard l(m_);
    auto s = streams_.find(stream);
    return s == streams_.end() ? std::vector<std::uint32_t>{} : s->second.uploads;
}

bool LoopbackRelay::ended(const std::string& stream) const {
    std::lock_guard l(m_);
    auto s = streams_.find(stream);
    return s != streams_.end() && s->second.ended;
}

std::size_t LoopbackRelay::end_requests(const std::string& stream) const {
    std::lock_guard l(m_);
    auto s = streams_.find(stream);
    return s == streams_.end() ? 0 : s->second.end_requests;
}

std::optional<Reply> LoopbackRelay::answer(const RecordedRequest& r) {
    std::string_view path = r.target;
    path = path.substr(0, path.find('?'));
    constexpr std::string_view prefix = "/v1/live/";
    if (!path.starts_with(prefix)) return std::nullopt;
    path.remove_prefix(prefix.size());
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string id(path.substr(0, slash));
    std::string_view tail = path.substr(slash + 1);

    auto authorised = [&] {
        auto v = r.values("authorization");
        return v.size() == 1 && v[0].starts_with("Bearer ") && tokens_.contains(v[0].substr(7));
    };
    std::lock_guard l(m_);
    if (tail == "head" && r.method == "GET") {
        auto s = streams_.find(id);
        if (s == streams_.end() || (s->second.segments.empty() && !s->second.ended)) return std::nullopt;
        std::uint64_t seq = s->second.segments.empty() ? 0 : s->second.segments.rbegin()->first;
        return Reply{.body = "{\"seq\":" + std::to_string(seq) + ",\"segMs\":" + std::to_string(seg_ms_) +
                             ",\"ended\":" + (s->second.ended ? "true" : "false") + "}"};
    }
    if (tail == "end" && r.method == "POST") {
        if (!authorised()) return Reply{.status = 403};
        auto& s = streams_[id];
        s.ended = true;
        ++s.end_requests;
        return Reply{.status = 204};
    }
    if (tail.starts_with("seg/")) {
        std::string n(tail.substr(4));
        if (n.empty() || n.size() > 10 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        auto seq = static_cast<std::uint32_t>(std::stoull(n));
        if (r.method == "PUT") {
            if (!authorised()) return Reply{.status = 403};
            auto& s = streams_[id];
            s.segments[seq] = r.body;
            s.uploads.push_back(seq);
            return Reply{.status = 204};
        }
        if (r.method == "GET") {
            auto s = streams_.find(id);
            if (s == streams_.end()) return std::nullopt;
            auto g = s->second.segments.find(seq);
            if (g == s->second.segments.end()) return std::nullopt;
            return Reply{.body = g->second};
        }
    }
    return std::nullopt;
}

}  // namespace cvh::test
