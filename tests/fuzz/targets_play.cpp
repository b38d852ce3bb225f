// What Play reads from outside: the game server's query replies, the game's launch
// configuration, the player's options.ini and mods/default.txt, and what the game writes
// back during a session (the patch stamp, the join result and the role).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/state.hpp"
#include "fuzz.hpp"
#include "play/bootstrap.hpp"
#include "play/join_outcome.hpp"
#include "play/patch.hpp"
#include "play/performance.hpp"
#include "play/query.hpp"
#include "play/stamp.hpp"
#include "steam/install.hpp"
#include "steam/receipt.hpp"

namespace cvh::fuzz {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- A2S: a loopback server that answers the launcher's requests from a script.
//
// The input is the script: records of [flags u8][length u16 little-endian][datagram]. The
// datagrams up to one whose flags have bit 0 set answer one request; the next request gets
// the next group. Once the script is spent every request gets an empty rules reply, so a
// query that waits only for its rules ends at once.
class A2sPeer {
public:
    A2sPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no loopback UDP socket for the A2S peer");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~A2sPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    void set_script(Input in) {
        std::vector<std::vector<Bytes>> groups(1);
        std::size_t at = 0;
        while (at + 3 <= in.size()) {
            const std::uint8_t flags = in[at];
            const std::size_t len = std::min<std::size_t>(in[at + 1] | (in[at + 2] << 8), in.size() - at - 3);
            groups.back().emplace_back(in.begin() + static_cast<std::ptrdiff_t>(at + 3),
                                       in.begin() + static_cast<std::ptrdiff_t>(at + 3 + len));
            at += 3 + len;
            if (flags & 1) groups.emplace_back();
        }
        if (groups.back().empty()) groups.pop_back();
        std::lock_guard lock(m_);
        groups_ = std::move(groups);
        next_ = 0;
    }

private:
    void serve() {
        std::uint8_t buf[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
            std::vector<Bytes> reply;
            {
                std::lock_guard lock(m_);
                if (next_ < groups_.size()) reply = groups_[next_++];
                else reply = {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'E', 0, 0}};
            }
            for (const Bytes& d : reply)
                (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::vector<Bytes>> groups_;
    std::size_t next_ = 0;
    std::thread thread_;
};

void record(Bytes& script, const Bytes& datagram, bool last) {
    script.push_back(last ? 1 : 0);
    script.push_back(static_cast<std::uint8_t>(datagram.size()));
    script.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
    script.insert(script.end(), datagram.begin(), datagram.end());
}

Bytes simple(char kind, std::string_view body) {
    Bytes d(5 + body.size(), 0xFF);
    d[4] = static_cast<std::uint8_t>(kind);
    std::copy(body.begin(), body.end(), d.begin() + 5);
    return d;
}

// A literal with its zero bytes, without the one that ends it.
template <std::size_t N>
std::string with_zeros(const char (&s)[N]) {
    return std::string(s, N - 1);
}

const std::string kInfo = with_zeros("\x11" "Corvanth\0Muldraugh, KY\0zomboid\0Project Zomboid\0\0\0\x07\x20\0d");
const std::string kRules = with_zeros("\x02\0version\0" "42.1.0\0description\0Corvanth \xc3\xa9\0");

std::vector<Bytes> a2s_seeds() {
    std::vector<Bytes> seeds;
    Bytes plain;
    record(plain, simple('I', kInfo), true);
    record(plain, simple('E', kRules), true);
    seeds.push_back(plain);

    Bytes challenged;
    record(challenged, simple('A', "\x01\x02\x03\x04"), true);
    record(challenged, simple('I', kInfo), true);
    record(challenged, simple('A', "\x01\x02\x03\x04"), true);
    record(challenged, simple('E', kRules), true);
    seeds.push_back(challenged);

    // The rules in three parts, the last one first.
    const Bytes whole = simple('E', kRules);
    Bytes split;
    record(split, simple('I', kInfo), true);
    for (int i : {2, 0, 1}) {
        Bytes d{0xFE, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 3, static_cast<std::uint8_t>(i), 0xE0, 0x04};
        const std::size_t chunk = (whole.size() + 2) / 3;
        const std::size_t from = std::min(whole.size(), i * chunk);
        d.insert(d.end(), whole.begin() + static_cast<std::ptrdiff_t>(from),
                 whole.begin() + static_cast<std::ptrdiff_t>(std::min(whole.size(), from + chunk)));
        record(split, d, i == 1);
    }
    seeds.push_back(split);
    return seeds;
}

std::unique_ptr<Runner> a2s_runner() {
    auto r = std::make_unique<Runner>();
    auto peer = std::make_shared<A2sPeer>();
    r->seeds = a2s_seeds();
    r->dictionary = {std::string("\xFE\xFF\xFF\xFF", 4), std::string("\xFF\xFF\xFF\xFF", 4), std::string(1, '\0'),
                     std::string("\x01\x0c\x00", 3), "version", std::string("\xff\xff", 2), "\xc3", "\xed\xa0\x80"};
    r->run = [peer](Input in) {
        peer->set_script(in);
        // A short budget: a reply the script never completes costs one budget, not seconds.
        auto result = play::query_server_info("127.0.0.1", peer->port(), 25ms);
        if (result) {
            // The names reach the page as JSON strings: every one must be UTF-8.
            expect(nlohmann::json(result->name).dump().size() > 1, "no name");
            for (const auto& [k, v] : result->rules) (void)nlohmann::json({{k, v}}).dump();
            (void)nlohmann::json(result->map).dump();
        }
        // The cursor on the raw script too, the way the reply parsers walk a payload.
        play::A2sReader cursor(in);
        while (!cursor.at_end()) {
            if (!cursor.string() || !cursor.u16() || !cursor.byte()) break;
        }
        return outcome_of(result);
    };
    return r;
}

// ---- ProjectZomboid64.json: patched for a session, then restored.

const std::string kGameJson =
    "{\r\n\t\"mainClass\": \"zombie/gameStates/MainScreenState\",\r\n\t\"classpath\": [\r\n\t\t\"java/.\",\r\n"
    "\t\t\"java/projectzomboid.jar\"\r\n\t],\r\n\t\"vmArgs\": [\r\n\t\t\"-Xmx3072m\",\r\n\t\t\"-Dzomboid.steam=1\"\r\n"
    "\t],\r\n\t\"windows\": {\"vmArgs\": [\"-XX:+UseZGC\"]}\r\n}\r\n";

struct PlayFolders {
    ScratchDir dir;
    Context ctx;
    fs::path install;
    PlayFolders() {
        ctx.folders.data = dir.path() / "data";
        ctx.folders.game_user = dir.path() / "Zomboid";
        install = dir.path() / "games" / "ProjectZomboid";
        fs::create_directories(ctx.folders.runtime());
        fs::create_directories(install);
    }
    // A fresh state file and no leftovers of the last input.
    void reset() {
        std::error_code ec;
        fs::remove(state_file_path(ctx.folders), ec);
        fs::remove(state_bad_file_path(ctx.folders), ec);
        fs::remove(play::game_json_backup_path(ctx.folders), ec);
    }
};

std::unique_ptr<Runner> game_json_runner() {
    auto r = std::make_unique<Runner>();
    auto st = std::make_shared<PlayFolders>();
    r->seeds = {bytes_of(kGameJson),
                bytes_of(R"({"classpath":["java/.","/data/patch/3","CorvanthLauncher/x"],"vmArgs":["-Dcvh.build=3",)"
                         R"("-Dcvh.stampFile=/s","-Xmx1g"],"x":[1,2.5e10,null,true,{"a":"\u00e9"}]})"),
                bytes_of("{\"classpath\":[],\"vmArgs\":[]}"), bytes_of("[]")};
    r->dictionary = {"\"classpath\"", "\"vmArgs\"", "CorvanthLauncher", "-Dcvh.build=", "-Dcvh.stampFile=",
                     "\xEF\xBB\xBF", "\r\n", "{", "}", "[", "]", ",", "\"", "null", "\\u0000", "\\ud800", "1e999"};
    r->run = [st](Input in) {
        st->reset();
        const fs::path config = steam::game_json_path(st->install);
        put_file(config, in);
        (void)play::read_game_json(config);
        State state;
        auto patched = play::patch_game_json(st->ctx, state, st->install, 3);
        auto restored = play::restore_game_json(st->ctx, state);
        if (!patched) return Outcome::Error;
        expect(restored.has_value(), "a session's patch could not be restored");
        expect(!state.active_patch, "the restore kept the patch record");
        // A file that held none of the launcher's entries comes back byte for byte.
        const std::string_view text = text_of(in);
        if (text.find("CorvanthLauncher") == std::string_view::npos && text.find("-Dcvh.") == std::string_view::npos) {
            const Bytes now = read_whole(config);
            expect(std::equal(now.begin(), now.end(), in.begin(), in.end()), "the restored file is not the original");
        }
        return Outcome::Value;
    };
    return r;
}

// ---- options.ini and mods/default.txt: the player's own files, rewritten by the launcher.

std::unique_ptr<Runner> options_runner() {
    auto r = std::make_unique<Runner>();
    r->seeds = {bytes_of("version=8\r\nfullScreen=true\r\nfps = 60\r\n# comment\r\n;other\r\nvsync=true\r\n"),
                bytes_of("fps=60\nfps=30\nno equals here\n  shadows  =  2  \nlighting=3"),
                bytes_of("VERSION=1\nmods=\nmod = Base\n"),
                bytes_of("VERSION = 1,\n\nmods\n{\n    mod = base,\n    mod = MyMod,\n}\n\nmaps\n{\n    map = Muldraugh, KY,\n}\n")};
    r->dictionary = {"=", " = ", "\r\n", "\n", "\r", "#", ";", "fps", "vsync", "mods", "{", "}", "mod = ", "maps",
                     "CVHLauncher", ",", "\xEF\xBB\xBF", "\xC3\x28"};
    r->run = [](Input in) {
        const std::string_view text = text_of(in);
        (void)play::read_options_ini(text);
        const play::OptionChanges changes{{"fps", "30"}, {"vsync", std::nullopt}, {"zzz-new", "1"}};
        const std::string out = play::apply_performance_mode(text, changes);
        // What the mode wrote is what the file then says.
        const auto view = play::read_options_ini(out);
        auto fps = view.find("fps");
        expect(fps != view.end() && fps->second == "30", "a written option does not read back");
        expect(!view.contains("vsync"), "a removed option is still there");
        auto added = view.find("zzz-new");
        expect(added != view.end() && added->second == "1", "an added option does not read back");

        auto mods = play::add_default_mods_entry(text);
        if (!mods) return Outcome::Error;
        if (*mods) {
            // Once added the entry is there: a second Play leaves the file alone.
            auto again = play::add_default_mods_entry(**mods);
            expect(again.has_value() && !again->has_value(), "the mods entry is added again to a file that has it");
        }
        return Outcome::Value;
    };
    return r;
}

// ---- What the game writes back: the patch stamp, result.txt and role.txt; and the
// Workshop receipt the companion tool leaves in the data folder.

std::unique_ptr<Runner> game_files_runner() {
    auto r = std::make_unique<Runner>();
    auto st = std::make_shared<PlayFolders>();
    r->seeds = {bytes_of(R"({"build":"3","firstClass":"zombie/a","origin":"/data/patch/3","classpath":"java/."})"),
                bytes_of("OK\nann, Ann B\n"),
                bytes_of("InvalidUsername\nname taken\n"),
                bytes_of("debug=true\nname=admin\n"),
                bytes_of("schema=1\nready=true\npack=" + std::string(64, 'a') + "\nitem.2169435993=1700000000\n")};
    r->dictionary = {"\"build\"", "\"firstClass\"", "\"origin\"", "\"classpath\"", "OK", "AFKKick", "CVHNameTaken",
                     "DuplicateAccount", "\n", "\r\n", ",", "=", "true", "item.", "pack=", "ready=", "session=",
                     "\xEF\xBB\xBF", "\xC2\xA0", "\xC3\x28"};
    r->run = [st](Input in) {
        st->reset();
        const Folders& f = st->ctx.folders;
        for (const fs::path& file : {play::stamp_file_path(f), play::result_file_path(f), play::role_file_path(f)})
            put_file(file, in);
        // The stamp goes to the page as JSON.
        (void)play::serialize_patch_stamp(play::read_patch_stamp(f)).dump();
        State state;
        auto result = play::read_join_result(f);
        if (result) (void)play::join_result_message(*result);
        auto outcome = play::apply_join_outcome(st->ctx, state, result);
        (void)play::apply_role_report(st->ctx, state);
        (void)steam::parse_pending_receipt(text_of(in));
        return outcome_of(outcome);
    };
    return r;
}

}  // namespace

void add_play_targets(std::vector<TargetDef>& out) {
    out.push_back({"a2s", "play::query_server_info against a loopback peer, A2sReader", 8, a2s_runner});
    out.push_back({"game-json", "play::read_game_json, patch_game_json, restore_game_json", 8, game_json_runner});
    out.push_back({"options", "play::read_options_ini, apply_performance_mode, add_default_mods_entry", 1,
                   options_runner});
    out.push_back({"game-files", "read_patch_stamp, read_join_result, read_role_report, parse_pending_receipt", 4,
                   game_files_runner});
}

}  // namespace cvh::fuzz
