#pragma once
// Shared helpers of the content tests: programs run from an argument list, a signer made
// with the openssl command at run time, signed envelopes and images made by ffmpeg.

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_server.hpp"
#ifdef _WIN32
#include "test_server_wire.hpp"
#endif

#include "payload/sha256.hpp"

#include "openssl_signer.hpp"

namespace cvh::content::testing {

namespace fs = std::filesystem;

#ifndef _WIN32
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
#endif

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
inline void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A file's last write as the system keeps it (nanoseconds on Linux, 100 ns steps on
// Windows), read and put back exactly; the film ledger compares it in milliseconds.
#ifdef _WIN32
using WriteTime = FILETIME;
inline bool file_write_time(const fs::path& p, WriteTime* out, const WriteTime* set) {
    const HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = set ? SetFileTime(h, nullptr, nullptr, set) : GetFileTime(h, nullptr, nullptr, out);
    CloseHandle(h);
    return ok;
}
inline WriteTime write_time(const fs::path& p) {
    WriteTime t{};
    file_write_time(p, &t, nullptr);
    return t;
}
inline bool set_write_time(const fs::path& p, const WriteTime& t) { return file_write_time(p, nullptr, &t); }
inline std::uint64_t write_time_millis(const fs::path& p) {
    const WriteTime t = write_time(p);
    return ((std::uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) - 116'444'736'000'000'000ull) / 10'000;
}
inline WriteTime later_by(WriteTime t, std::chrono::seconds s) {
    const std::uint64_t ticks = (std::uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) + std::uint64_t(s.count()) * 10'000'000;
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}
inline void touch_now(const fs::path& p) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    set_write_time(p, now);
}
#else
using WriteTime = timespec;
inline WriteTime write_time(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
}
inline bool set_write_time(const fs::path& p, const WriteTime& t) {
    const timespec times[2] = {{0, UTIME_OMIT}, t};
    return ::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0;
}
inline std::uint64_t write_time_millis(const fs::path& p) {
    const WriteTime t = write_time(p);
    return std::uint64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
inline WriteTime later_by(WriteTime t, std::chrono::seconds s) {
    t.tv_sec += s.count();
    return t;
}
inline void touch_now(const fs::path& p) { ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); }
#endif

// Text for a JSON string literal written by hand (Windows paths hold backslashes).
inline std::string json_escaped(std::string text) {
    for (std::size_t at = 0; (at = text.find_first_of("\\\"", at)) != std::string::npos; at += 2) text.insert(at, 1, '\\');
    return text;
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
#ifdef _WIN32
// Wine cannot start Linux's ffmpeg: the test host makes the picture.
inline std::string make_image(int w, int h, const std::string& pix_fmt, const std::string& ext) {
    const auto r = cvh::test::ask_host({{"op", "image"}, {"width", w}, {"height", h}, {"pix_fmt", pix_fmt}, {"ext", ext}});
    return cvh::test::wire::from_hex(r.at("bytes").get<std::string>());
}
#else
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
#endif

}  // namespace cvh::content::testing
