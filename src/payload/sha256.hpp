#pragma once
// SHA-256, whole or streamed: OpenSSL's EVP interface on Linux (sha256_openssl.cpp),
// CNG's BCrypt on Windows (sha256_bcrypt.cpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"

namespace cvh::payload {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::span<const std::uint8_t> bytes);
    // The digest as 64 lower-case hex digits; the object is spent afterwards.
    std::string hex_final();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);

namespace detail {
// Lower-case hex digits of the bytes.
std::string lower_hex(std::span<const std::uint8_t> bytes);
}  // namespace detail

// The file's digest as 64 lower-case hex digits, read in large pieces; nothing when the
// file cannot be read whole (absent, a folder, no access) or does not hold exactly
// expected_size bytes (then it is not read at all).
std::optional<std::string> sha256_file_hex(const std::filesystem::path& file, std::uint64_t expected_size);
// The digest of the whole file, whatever its size; fails with the OS error's text.
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

}  // namespace cvh::payload
