// The parts of the test server's interface that are the same wherever the server runs
// (in the test's process, or as a Linux program the Windows tests reach).
#include "test_server.hpp"

namespace cvh::test {

std::string pattern_bytes(std::uint64_t size) {
    std::string s(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
    return s;
}

std::vector<std::string> RecordedRequest::values(std::string_view name) const {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
        bool same = k.size() == name.size();
        for (std::size_t i = 0; same && i < k.size(); ++i) same = lower(k[i]) == lower(name[i]);
        if (same) out.push_back(v);
    }
    return out;
}

}  // namespace cvh::test
