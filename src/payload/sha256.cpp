#include "payload/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace cvh::payload {
namespace {

constexpr std::size_t kReadPiece = 1 << 20;

std::string to_hex(const unsigned char* d, unsigned n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (unsigned i = 0; i < n; ++i) {
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 15];
    }
    return out;
}

}  // namespace

struct Sha256::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    Ctx() {
        // A digest that cannot be set up is a broken installation, not a launcher error.
        if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
    }
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::hex_final() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (EVP_DigestFinal_ex(ctx_->md, d, &n) != 1) std::abort();
    return to_hex(d, n);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex_final();
}

namespace {

// Hashes a whole regular file. With an expected size, a file of another size is refused
// before it is read, and so is one that grows while it is read.
Result<std::string> hash_file(const std::filesystem::path& file, std::optional<std::uint64_t> expected_size) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error_from_errno(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(error_from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(error_from_errno(EISDIR));
    const auto size_mismatch = [&] { return fail(user_message_error(file.string() + " does not have its expected size")); };
    if (expected_size && static_cast<std::uint64_t>(st.st_size) != *expected_size) return size_mismatch();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 h;
    std::vector<std::uint8_t> buf(kReadPiece);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error_from_errno(errno));
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // A file that grows while it is read is not the file that was measured.
        if (expected_size && total > *expected_size) return size_mismatch();
        h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    if (expected_size && total != *expected_size) return size_mismatch();
    return h.hex_final();
}

}  // namespace

std::optional<std::string> sha256_file_hex(const std::filesystem::path& file, std::uint64_t expected_size) {
    auto digest = hash_file(file, expected_size);
    if (!digest) return std::nullopt;
    return std::move(*digest);
}

Result<std::string> sha256_file_hex(const std::filesystem::path& file) { return hash_file(file, std::nullopt); }

}  // namespace cvh::payload
