#pragma once
// Small file and process helpers for the payload tests.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace cvh::payload::testing {

// A fresh folder under the system's temp folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cvh-payload-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs a program with an argument list (no shell); true when it exits with 0.
inline bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string to_hex(const std::string& bytes) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// An Ed25519 key pair made with the openssl command, which then signs independently of
// the code under test.
class OpensslSigner {
public:
    explicit OpensslSigner(const std::filesystem::path& dir) : dir_(dir) {
        key_ = dir_ / "signer.pem";
        ok_ = run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key_.string()}) &&
              run({"openssl", "pkey", "-in", key_.string(), "-pubout", "-outform", "DER", "-out",
                   (dir_ / "signer.pub.der").string()});
        std::string der = read_bytes(dir_ / "signer.pub.der");
        if (der.size() >= 32) public_hex_ = to_hex(der.substr(der.size() - 32));  // the raw key ends the SPKI
    }
    bool ok() const { return ok_ && public_hex_.size() == 64; }
    const std::string& public_hex() const { return public_hex_; }
    // The 64-byte detached signature of `message`.
    std::string sign(const std::string& message) const {
        auto in = dir_ / "to-sign.bin";
        auto out = dir_ / "signature.bin";
        write_bytes(in, message);
        if (!run({"openssl", "pkeyutl", "-sign", "-inkey", key_.string(), "-rawin", "-in", in.string(), "-out",
                  out.string()}))
            return {};
        return read_bytes(out);
    }

private:
    std::filesystem::path dir_, key_;
    std::string public_hex_;
    bool ok_ = false;
};

}  // namespace cvh::payload::testing
