#pragma once
// Shared helpers of the content tests: programs run from an argument list, a signer made
// with the openssl command at run time, signed envelopes and images made by ffmpeg.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_server.hpp"

extern char** environ;

#include "payload/sha256.hpp"

#include "openssl_signer.hpp"

namespace cvh::content::testing {

namespace fs = std::filesystem;

// Runs `program` (an absolute path: the fixtures may empty PATH) with stdout and stderr
// to /dev/null; true when it exits with 0.
inline bool run(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
inline void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// SHA-256 of the bytes as 64 lower-case hex digits.
inline std::string sha_of(const std::string& s) {
    return payload::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

using cvh::testing::to_hex;

inline std::string base64(const std::string& in) {
    static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += a[n >> 18];
        out += a[(n >> 12) & 63];
        out += a[(n >> 6) & 63];
        out += a[n & 63];
    }
    if (in.size() - i == 1) {
        const unsigned n = (unsigned char)in[i] << 16;
        out += a[n >> 18];
        out += a[(n >> 12) & 63];
        out += "==";
    } else if (in.size() - i == 2) {
        const unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += a[n >> 18];
        out += a[(n >> 12) & 63];
        out += a[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// The shared openssl signer, and the envelope the signed indexes use.
class Signer : public cvh::testing::OpensslSigner {
public:
    // {"payload": ..., "sig": ...} over prefix + payload.
    std::string envelope(const std::string& payload, const std::string& prefix = {}) const {
        return R"({"payload":")" + base64(payload) + R"(","sig":")" + base64(sign(prefix + payload)) + R"("})";
    }
};

// One picture made by ffmpeg from a test pattern; `pix_fmt` picks the colour form
// (rgb24, rgba, gray, pal8 for PNG; yuvj420p, gray for JPEG).
// Made once per test process in one shared folder, removed at exit.
inline std::string make_image(int w, int h, const std::string& pix_fmt, const std::string& ext) {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("cvh-content-images-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("cvh-content-images-" + std::to_string(::getpid())), ec);
        });
        return d;
    }();
    const auto out = dir / ("img-" + std::to_string(w) + "x" + std::to_string(h) + "-" + pix_fmt + "." + ext);
    if (!fs::exists(out))
        run("/usr/bin/ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v", "1",
                                "-pix_fmt", pix_fmt, out.string()});
    return read_bytes(out);
}

}  // namespace cvh::content::testing
