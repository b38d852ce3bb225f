#pragma once
// Launcher releases signed by Debian's minisign under a key pair made for the test run,
// in the forms the update feed carries them (standard base64 of the whole file). Windows
// tests (under Wine, which cannot start the Linux program) ask the Linux test host to run
// minisign for them (tests/support/tls/host_main.cpp).

#include <sodium.h>

#include <string>
#include <string_view>

namespace cvh::testing {

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

}  // namespace cvh::testing

#ifdef _WIN32
#include "test_server_wire.hpp"

namespace cvh::testing {

// A key pair made by the host's minisign, which signs there too; the secret key travels
// as text and is kept only by this object.
class HostMinisign {
public:
    HostMinisign() {
        const auto r = test::ask_host({{"op", "minisign_key"}});
        public_file_ = r.value("public", "");
        secret_file_ = r.value("secret", "");
    }
    // What the launcher is built with (--updater-key): base64 of the public key file.
    std::string public_key_b64() const { return base64(public_file_); }
    // The .minisig file of `bytes` with `comment` as its trusted comment.
    std::string sign(std::string_view bytes, std::string_view comment) const {
        return ask({{"op", "minisign_sign"}, {"bytes", test::wire::to_hex(bytes)}, {"comment", comment}});
    }
    // The same for a file of the host's, by its Linux path: a large package need not travel.
    std::string sign_file(std::string_view linux_path, std::string_view comment) const {
        return ask({{"op", "minisign_sign"}, {"path", linux_path}, {"comment", comment}});
    }

private:
    std::string ask(nlohmann::json question) const {
        question["secret"] = secret_file_;
        return base64(test::ask_host(question).value("signature", ""));
    }
    std::string public_file_, secret_file_;
};

}  // namespace cvh::testing
#endif
