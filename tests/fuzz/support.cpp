/*
 * Provides the targets' file work, which is a scratch folder tied to an object's lifetime and
 * whole-file writes and reads, plus a padded base64 encoder. Failures to make, write or open
 * something throw std::runtime_error: during a target's setup that ends the run through main,
 * while inside a running input run_one reports it as a finding.
 */
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "fuzz.hpp"

namespace cvh::fuzz {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    std::error_code ec;
    // With the error_code, a missing /dev/shm means the temp folder instead of an exception.
    fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                          : fs::temp_directory_path();
    std::string tmpl = (base / "cvh-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl afterwards holds the real, unique folder name.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder in " + base.string());
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    // A destructor must not throw, so removal errors are dropped.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void put_file(const fs::path& file, Input bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

Bytes read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    // Stream-buffer iterators skip no whitespace, and an empty file gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts stop bytes above 0x7f from sign-extending over their neighbours. "Man" packs
        // to 0x4d616e and comes out as "TWFu".
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    // One or two bytes left are padded to four characters: "M" gives "TQ==" and "Ma" gives "TWE=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], rest == 2 ? alphabet[(v >> 6) & 63] : '=', '='};
    }
    return out;
}

}  // namespace cvh::fuzz
