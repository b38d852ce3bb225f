#pragma once
// An Ed25519 key pair made with the openssl command, which then signs independently of
// the code under test. Windows tests (under Wine, which cannot start the Linux openssl)
// sign with libsodium's own signing call instead: real signatures, made by code that the
// launcher's checks never run.

#include <string>
#include <string_view>

namespace cvh::testing {

inline std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

}  // namespace cvh::testing

#ifdef _WIN32
#include <sodium.h>

namespace cvh::testing {

class OpensslSigner {
public:
    OpensslSigner() {
        ok_ = sodium_init() >= 0 && crypto_sign_keypair(pk_, sk_) == 0;
        public_hex_ = to_hex(std::string_view(reinterpret_cast<const char*>(pk_), sizeof pk_));
    }
    OpensslSigner(const OpensslSigner&) = delete;
    OpensslSigner& operator=(const OpensslSigner&) = delete;

    bool ok() const { return ok_; }
    const std::string& public_hex() const { return public_hex_; }
    std::string sign(const std::string& message) const {
        unsigned char sig[crypto_sign_BYTES];
        if (crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                 sk_) != 0)
            return {};
        return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    }

private:
    unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk_[crypto_sign_SECRETKEYBYTES];
    std::string public_hex_;
    bool ok_ = false;
};

}  // namespace cvh::testing
#else

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace cvh::testing {

class OpensslSigner {
public:
    // The key lives in a temp folder of its own, removed with the object.
    OpensslSigner() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cvh-signer-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir_ = tmpl;
        key_ = dir_ / "signer.pem";
        const auto der = dir_ / "signer.pub.der";
        ok_ = openssl({"genpkey", "-algorithm", "ed25519", "-out", key_.string()}) &&
              openssl({"pkey", "-in", key_.string(), "-pubout", "-outform", "DER", "-out", der.string()});
        const std::string spki = read(der);
        if (spki.size() >= 32) public_hex_ = to_hex(spki.substr(spki.size() - 32));  // the raw key ends the SPKI
    }
    ~OpensslSigner() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    OpensslSigner(const OpensslSigner&) = delete;
    OpensslSigner& operator=(const OpensslSigner&) = delete;

    bool ok() const { return ok_ && public_hex_.size() == 64; }
    // The raw public key as 64 hex digits, as the launcher's deployment settings hold it.
    const std::string& public_hex() const { return public_hex_; }

    // The 64-byte detached signature of `message`; empty when openssl failed.
    std::string sign(const std::string& message) const {
        const auto in = dir_ / "to-sign.bin", out = dir_ / "signature.bin";
        std::ofstream(in, std::ios::binary | std::ios::trunc) << message;
        if (!openssl({"pkeyutl", "-sign", "-inkey", key_.string(), "-rawin", "-in", in.string(), "-out", out.string()}))
            return {};
        return read(out);
    }

private:
    // Runs /usr/bin/openssl with `args` (no shell; test fixtures often empty PATH), its
    // output discarded; true when it exits with 0.
    static bool openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, "/usr/bin/openssl", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    std::filesystem::path dir_, key_;
    std::string public_hex_;
    bool ok_ = false;
};

}  // namespace cvh::testing

#endif  // _WIN32
