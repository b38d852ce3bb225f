/*
 * Gives the payload tests a temporary folder that cleans up after itself, whole-file reads and
 * writes in binary mode, and conversions between hex, strings and byte vectors. Strings serve as
 * byte containers throughout, and as_bytes makes the unsigned copy at the end.
 */
#pragma once
// Small file helpers for the payload tests.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "openssl_signer.hpp"

namespace cvh::payload::testing {

// A fresh folder under the system's temp folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cvh-payload-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overloads keep the destructor from throwing. Owner rights come back
        // first, because a test may have taken them from the folder, which would stop the removal.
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

// A file that cannot be opened reads as an empty string, so absence has to be tested with
// exists().
inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

using cvh::testing::OpensslSigner;
using cvh::testing::to_hex;

inline std::string from_hex(const std::string& hex) {
    std::string out;
    // Takes two digits per byte, so "af82" gives two bytes; an odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace cvh::payload::testing
