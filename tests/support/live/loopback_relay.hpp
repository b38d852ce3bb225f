#pragma once
// A relay on 127.0.0.1 that keeps streams in memory: GET head, GET and PUT seg/{n} and
// POST end under "/v1/live/{stream id}/". Uploads and ends need "Authorization: Bearer
// {token}" with a token it was told to accept (403 otherwise). A stream is live (its head
// answers) once it holds a segment or has ended. Scripts put on server() for a path take
// the place of the relay's own answer there (a 500 for one segment, a bad head).
//
// On Linux the relay answers from inside the test's process. The Windows tests reach it
// in the Linux test host (tests/support/tls/test_server_wire.hpp), where the same relay
// runs; this object is then its handle, and what the relay saw is asked of the host.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_server.hpp"

namespace cvh::test {

class LoopbackRelay {
public:
    explicit LoopbackRelay(TestServer::Mode mode = TestServer::Mode::Tls, std::uint64_t seg_ms = 2000);
    ~LoopbackRelay();
    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;
    std::string base_url() const;
    TestServer& server();

    void accept_token(std::string token);
    // As a caster would, without HTTP.
    void publish(const std::string& stream, std::uint32_t seq, std::string bytes);
    void end(const std::string& stream);

    std::optional<std::string> segment(const std::string& stream, std::uint32_t seq) const;
    std::vector<std::uint32_t> uploads(const std::string& stream) const;  // in arrival order
    bool ended(const std::string& stream) const;
    std::size_t end_requests(const std::string& stream) const;

private:
#ifdef _WIN32
    int id_ = 0;  // the host's number for the relay (and for its server)
    std::unique_ptr<TestServer> server_;
#else
    std::optional<Reply> answer(const RecordedRequest& r);
    struct Stream {
        std::map<std::uint32_t, std::string> segments;
        std::vector<std::uint32_t> uploads;
        bool ended = false;
        std::size_t end_requests = 0;
    };
    mutable std::mutex m_;
    std::map<std::string, Stream> streams_;
    std::set<std::string> tokens_;
    std::uint64_t seg_ms_;
    TestServer server_;  // last: it stops (and its threads end) before the state goes
#endif
};

}  // namespace cvh::test
