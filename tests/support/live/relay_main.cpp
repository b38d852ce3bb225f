// Runs the loopback relay by hand until standard input closes (Ctrl-D):
//   cvh-loopback-relay [--plain] [--token TOKEN]...
// It prints its base URL (for CVH_LIVE_RELAY_URL) and, over TLS, the test CA's file.
#include <cstdio>
#include <iostream>
#include <string>

#include "loopback_relay.hpp"

int main(int argc, char** argv) {
    bool plain = false;
    std::vector<std::string> tokens;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--plain") plain = true;
        else if (a == "--token" && i + 1 < argc) tokens.emplace_back(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--plain] [--token TOKEN]...\n", argv[0]);
            return 2;
        }
    }
    cvh::test::LoopbackRelay relay(plain ? cvh::test::TestServer::Mode::Plain : cvh::test::TestServer::Mode::Tls);
    for (auto& t : tokens) relay.accept_token(t);
    std::printf("relay %s\n", relay.base_url().c_str());
    if (!plain) std::printf("ca %s\n", cvh::test::TestServer::ca_file().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
