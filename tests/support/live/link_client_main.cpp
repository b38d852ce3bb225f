// Speaks the link by hand as the game-side mod would, printing every text it receives:
//   cvh-link-client LUA_FOLDER [watch STREAM_ID]... [cast TOKEN] [seconds N]
// LUA_FOLDER is the game's Lua folder (live-link.txt is read from CVHLauncher/ in it).
// A cast sends grey 64x64 pictures at 10 per second and a quiet tone.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "link_client.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LUA_FOLDER [watch ID]... [cast TOKEN] [seconds N]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> watches;
    std::string token;
    int seconds = 10;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "watch") watches.emplace_back(argv[i + 1]);
        else if (a == "cast") token = argv[i + 1];
        else if (a == "seconds") seconds = std::stoi(argv[i + 1]);
    }
    auto file = cvh::test::read_link_file(std::filesystem::path(argv[1]) / "CVHLauncher" / "live-link.txt");
    if (!file) {
        std::fprintf(stderr, "no readable live-link.txt\n");
        return 1;
    }
    auto c = cvh::test::LinkClient::connect(file->port);
    if (!c || !c->hello(file->key)) {
        std::fprintf(stderr, "handshake failed\n");
        return 1;
    }
    for (auto& w : watches) c->watch_start(w);
    if (!token.empty()) c->cast_start(10, token);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::uint32_t ts = 0;
    std::string grey(64 * 64 * 4, '\x80');
    while (std::chrono::steady_clock::now() < end) {
        if (!token.empty()) {
            c->cast_video(ts, 64, 64, grey);
            c->cast_audio(ts, 24000, std::vector<std::int16_t>(2400, 0));
            ts += 100;
        }
        while (auto m = c->read(std::chrono::milliseconds(token.empty() ? 200 : 100))) {
            if (m->kind == 68) std::printf("%s\n--\n", m->payload.c_str());
            else std::printf("[kind %u, %zu bytes]\n", m->kind, m->payload.size());
        }
    }
    if (!token.empty()) c->cast_stop();
    return 0;
}
