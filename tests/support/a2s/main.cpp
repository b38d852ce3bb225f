// cvh-test-a2s-server: the test query server as a program, for tests in other languages
// and for trying the launcher by hand. Prints "listening on 127.0.0.1:PORT" and serves
// until its standard input closes.
//   cvh-test-a2s-server [--no-challenge] [--split N] [--reverse] [--silent] [--name TEXT]
//                       [--rule NAME=VALUE]...

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "a2s_server.hpp"

int main(int argc, char** argv) {
    cvh::testing::A2sConfig config;
    bool own_rules = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--no-challenge") config.challenge = false;
        else if (a == "--split") config.split_parts = std::stoi(next());
        else if (a == "--reverse") config.reverse_parts = true;
        else if (a == "--silent") config.silent = true;
        else if (a == "--name") config.name = next();
        else if (a == "--rule") {
            if (!own_rules) config.rules.clear(), own_rules = true;
            auto rule = next();
            auto eq = rule.find('=');
            config.rules.emplace_back(rule.substr(0, eq), eq == std::string::npos ? "" : rule.substr(eq + 1));
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    cvh::testing::A2sServer server(config);
    std::printf("listening on 127.0.0.1:%u\n", server.port());
    std::fflush(stdout);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}
