#pragma once
// A client of the bridge program for its tests: one connection, one request and answer
// at a time, and a fixture that starts the bridge with `bridge_args` and connects.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "bridge_process.hpp"

namespace cvh::test::bridge {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// One client connection to the bridge.
class Connection {
public:
    bool open(std::uint16_t port) {
        asio::error_code ec;
        socket_.connect({asio::ip::address_v4::loopback(), port}, ec);
        return !ec;
    }
    void send(const std::string& data) {
        asio::error_code ignored;
        asio::write(socket_, asio::buffer(data), ignored);
    }
    // What has arrived: the byte count, 0 or less once the bridge closed.
    long receive(char* buffer, std::size_t size) {
        asio::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(buffer, size), ec);
        return ec ? -1 : static_cast<long>(n);
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_{io_};
};

struct Response {
    std::string head, body;
    std::optional<std::string> header(std::string name) const {
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t pos = 0;
        while ((pos = head.find("\r\n", pos)) != std::string::npos) {
            pos += 2;
            const auto eol = head.find("\r\n", pos);
            std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string key = line.substr(0, colon);
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == name) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
        return std::nullopt;
    }
};

// Sends one request on the connection and reads one Content-Length response.
inline Response exchange(Connection& conn, const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& headers = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\n" + headers;
    if (!body.empty() || method == "POST") {
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    conn.send(req);
    std::string buf;
    char chunk[8192];
    Response r;
    while (r.head.empty()) {
        const long n = conn.receive(chunk, sizeof chunk);
        if (n <= 0) return r;
        buf.append(chunk, static_cast<std::size_t>(n));
        const auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            r.head = buf.substr(0, end);
            buf.erase(0, end + 4);
        }
    }
    const auto length = std::stoul(r.header("Content-Length").value_or("0"));
    while (buf.size() < length) {
        const long n = conn.receive(chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    r.body = buf.substr(0, length);
    return r;
}

class Bridge : public ::testing::Test {
protected:
    fs::path root;
    std::optional<BridgeProcess> bridge;
    std::vector<std::string> bridge_args;
    Connection conn;

    void SetUp() override {
        if (const std::string why = BridgeProcess::why_not_here(); !why.empty()) GTEST_SKIP() << why;
        std::string tmpl = (fs::temp_directory_path() / "cvh-app-bridge-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        fs::create_directories(root / "home");
        bridge.emplace(root, bridge_args);
        ASSERT_NE(bridge->port(), 0) << "first line: " << bridge->first_line();
        ASSERT_TRUE(conn.open(bridge->port()));
    }
    void TearDown() override {
        bridge.reset();
        if (!root.empty()) fs::remove_all(root);
    }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\n"; }
    Json invoke(const Json& request) {
        const auto r = exchange(conn, "POST", "/__ipc/invoke", request.dump(), host());
        EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200")) << r.head;
        return Json::parse(r.body, nullptr, false);
    }
};

}  // namespace cvh::test::bridge
