#include "payload/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/page_buffer.hpp"

namespace cvh::payload {
namespace {

// Pieces small enough that what the read copies in is still in the core's own cache (L2)
// when the hash reads it, and large enough that the calls cost little: 128 KiB measured as
// fast as the best of 8 KiB to 256 KiB, and fits the L2 of nearly every x86-64 core, which
// 1 MiB pieces do not. A whole number of pages, into a page-aligned buffer, so that every
// read's copy goes to an aligned destination.
constexpr std::size_t kReadPiece = 128 * 1024;

}  // namespace

std::string detail::lower_hex(std::span<const std::uint8_t> d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * d.size(), '0');
    for (std::size_t i = 0; i < d.size(); ++i) {
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 15];
    }
    return out;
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
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

    Sha256 h;
    PageBuffer buf(kReadPiece);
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
