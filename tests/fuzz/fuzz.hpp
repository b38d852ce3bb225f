#pragma once
// The mutation fuzzer's targets: one per reader of outside input. A target owns what its
// reader needs (a scratch folder, a key pair, a loopback peer), offers seed inputs and runs
// one input through the reader. An input passes when the reader answers a value or its
// documented error; a crash, a sanitizer report, an exception no reader documents or a
// broken round trip is a finding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cvh::fuzz {

using Bytes = std::vector<std::uint8_t>;
using Input = std::span<const std::uint8_t>;

enum class Outcome { Value, Error };

// Thrown by a target when the reader answered, but answered something plainly wrong.
struct Finding : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void expect(bool ok, const char* what) {
    if (!ok) throw Finding(what);
}

template <class R>
Outcome outcome_of(const R& result) {
    return result ? Outcome::Value : Outcome::Error;
}

inline std::string_view text_of(Input in) {
    return {reinterpret_cast<const char*>(in.data()), in.size()};
}
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Runner {
    std::vector<Bytes> seeds;
    // Tokens the mutator may insert or overwrite with (keywords of the format).
    std::vector<std::string> dictionary;
    std::function<Outcome(Input)> run;
};

struct TargetDef {
    std::string name;
    std::string reader;  // what the target drives, for --list
    // Inputs of this target cost about this many of a plain parser's (a loopback exchange,
    // a folder of files): it runs inputs / cost of the inputs asked for.
    unsigned cost = 1;
    std::function<std::unique_ptr<Runner>()> make;
};

// A folder of its own under /dev/shm when there is one (the readers flush their files,
// which costs nothing there), removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes the file whole (parents created); throws when it cannot, which stops the run.
void put_file(const std::filesystem::path& file, Input bytes);
Bytes read_whole(const std::filesystem::path& file);
std::string base64(std::string_view bytes);

void add_core_targets(std::vector<TargetDef>& out);     // manifest, state, vdf
void add_signed_targets(std::vector<TargetDef>& out);   // minisign, feed, signed index
void add_live_targets(std::vector<TargetDef>& out);     // link, segment, adpcm
void add_play_targets(std::vector<TargetDef>& out);     // a2s, game json, options, game files
void add_content_targets(std::vector<TargetDef>& out);  // news, press images

}  // namespace cvh::fuzz
