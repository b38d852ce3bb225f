// The cast and watch picture paths beside their references, ours and the peer's runs
// alternated round by round, medians and the ratio reported:
//   cast     RGBA -> I420 -> H.264 through our encoder, against bare OpenH264 with the
//            cast's settings fed I420 that is already converted. Both in this process;
//            the process's CPU time (any encoder threads included) from making the
//            encoder to its last picture.
//   watch    H.264 -> RGBA: bench_live_decode (our decoder as a program of its own)
//            against ffmpeg -threads 1 decoding and converting to RGBA into its null
//            sink, which keeps the picture where it is as ours does (its rawvideo output
//            would add a copy of each picture into a packet and a write). Both as whole
//            processes, each on a 1x and a 10x stream: the difference of the two over the
//            extra pictures, so that neither's start-up (ffmpeg's probing) counts.
//   decode   the same without the conversion on either side: the decoders alone
//            (bench_live_decode --no-convert against ffmpeg's I420 into the null sink).
//   convert  i420_to_rgba alone, in this process, to show its share of the watch figure.
// Sizes 1280x720 and 1920x1080; an IDR every 60 pictures, as segments of two seconds at
// 30 fps ask for. For one-core figures run it pinned (its children inherit the pinning):
//   taskset -c 2 build/bench/live/bench_live [cast rounds] [watch rounds]

#include "process_runs.hpp"
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <wels/codec_api.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "live/picture_decoder.hpp"
#include "live/picture_encoder.hpp"
#include "live/picture_encoder_linux.hpp"
#include "picture_test_util.hpp"

extern char** environ;

namespace {

using namespace cvh::live;
namespace fs = std::filesystem;

constexpr std::uint32_t kFrames = 8;  // distinct pictures, played back and forth
constexpr std::uint32_t kIdrEvery = 60;
constexpr std::uint32_t kCastPictures = 120;    // per cast round
constexpr std::uint32_t kStreamPictures = 120;  // in the 1x watch stream
constexpr int kStreamRepeats = 10;              // the long stream: the 1x one this many times

struct Pictures {
    std::vector<std::vector<std::uint8_t>> rgba, i420;
};

Pictures make_pictures(std::uint32_t w, std::uint32_t h) {
    Pictures p;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
        p.rgba.push_back(testing::synthetic_picture(w, h, f));
        rgba_to_i420(p.rgba.back(), w, h, p.i420.emplace_back());
    }
    return p;
}

std::size_t frame_index(std::uint64_t n) {
    const std::uint64_t period = 2 * (kFrames - 1);
    const std::uint64_t k = n % period;
    return static_cast<std::size_t>(k < kFrames ? k : period - k);
}

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

fs::path scratch;  // the streams' folder, removed on the way out

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_live: %s\n", what.c_str());
    if (!scratch.empty()) fs::remove_all(scratch);
    std::exit(1);
}

// Our cast path: CPU seconds per picture.
double cast_ours(std::uint32_t w, std::uint32_t h, const Pictures& p) {
    const double t0 = cpu_now();
    auto enc = create_picture_encoder(w, h, 30);
    if (!enc) fail("no encoder");
    std::vector<std::uint8_t> i420;
    for (std::uint32_t n = 0; n < kCastPictures; ++n) {
        if (n % kIdrEvery == 0) force_idr(*enc);
        rgba_to_i420(p.rgba[frame_index(n)], w, h, i420);
        if (!encode_picture(*enc, i420, w, h, n * 33)) fail("encode failed");
    }
    return (cpu_now() - t0) / kCastPictures;
}

// OpenH264 alone with the cast's settings on I420 that is already converted.
double cast_bare(std::uint32_t w, std::uint32_t h, const Pictures& p) {
    const double t0 = cpu_now();
    ISVCEncoder* enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc) fail("no bare encoder");
    SEncParamExt prm;
    std::memset(&prm, 0, sizeof prm);
    enc->GetDefaultParams(&prm);
    fill_encoder_params(prm, w, h, 30, target_bitrate(w, h));
    if (enc->InitializeExt(&prm) != 0) fail("bare InitializeExt failed");
    int trace = 0, format = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = static_cast<int>(w);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
    pic.iPicWidth = static_cast<int>(w);
    pic.iPicHeight = static_cast<int>(h);
    SFrameBSInfo info;
    for (std::uint32_t n = 0; n < kCastPictures; ++n) {
        if (n % kIdrEvery == 0) enc->ForceIntraFrame(true);
        auto* base = const_cast<unsigned char*>(p.i420[frame_index(n)].data());
        pic.pData[0] = base;
        pic.pData[1] = base + std::size_t{w} * h;
        pic.pData[2] = pic.pData[1] + std::size_t{w / 2} * (h / 2);
        pic.uiTimeStamp = static_cast<long long>(n) * 33;
        std::memset(&info, 0, sizeof info);
        if (enc->EncodeFrame(&pic, &info) != 0) fail("bare EncodeFrame failed");
    }
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
    return (cpu_now() - t0) / kCastPictures;
}

// The watch stream of one size, made once by our cast path, as the watch receives it.
std::vector<std::vector<std::uint8_t>> make_stream(std::uint32_t w, std::uint32_t h, const Pictures& p) {
    std::vector<std::vector<std::uint8_t>> s;
    auto enc = create_picture_encoder(w, h, 30);
    if (!enc) fail("no encoder");
    for (std::uint32_t n = 0; n < kStreamPictures; ++n) {
        if (n % kIdrEvery == 0) force_idr(*enc);
        auto out = encode_picture(*enc, p.i420[frame_index(n)], w, h, n * 33);
        if (!out) fail("encode failed");
        if (!out->empty()) s.push_back(std::move(*out));  // rate control may skip one
    }
    return s;
}

// The stream `repeats` times over, as raw Annex B (for ffmpeg) and as length-prefixed
// access units (for our program); every repetition starts at an IDR.
void write_streams(const std::vector<std::vector<std::uint8_t>>& s, int repeats, const fs::path& raw,
                   const fs::path& framed) {
    std::ofstream r(raw, std::ios::binary), f(framed, std::ios::binary);
    for (int k = 0; k < repeats; ++k) {
        for (const auto& au : s) {
            const auto n = static_cast<std::uint32_t>(au.size());
            const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                 static_cast<char>(n)};
            f.write(len, 4);
            f.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
            r.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
        }
    }
    if (!r || !f) fail("cannot write the streams");
}

// Runs a program to its end with its output thrown away: the CPU seconds (user and
// system) it used.
double run_cpu_seconds(const std::vector<std::string>& args) { return cvh::bench::run_one(args).cpu_s; }

// ffmpeg on one thread into its null sink, converting to RGBA or not.
std::vector<std::string> ffmpeg_args(const fs::path& raw, bool rgba) {
    std::vector<std::string> a = {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-filter_threads", "1",
                                  "-f", "h264", "-i", raw.string()};
    if (rgba) a.insert(a.end(), {"-pix_fmt", "rgba"});
    a.insert(a.end(), {"-f", "null", "-"});
    return a;
}

// Our program on a stream, converting or not.
std::vector<std::string> ours_args(const fs::path& program, const fs::path& framed, bool rgba) {
    if (rgba) return {program.string(), framed.string()};
    return {program.string(), "--no-convert", framed.string()};
}

// How many pictures our program got out of a stream, to check that it decodes them all.
std::size_t pictures_decoded(const fs::path& program, const fs::path& framed) {
    const std::string cmd = "'" + program.string() + "' '" + framed.string() + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) fail("cannot start " + program.string());
    std::size_t n = 0;
    if (std::fscanf(f, "%zu", &n) != 1) n = 0;
    pclose(f);
    return n;
}

double convert_ms(std::uint32_t w, std::uint32_t h, const Pictures& p) {
    const auto& i = p.i420[0];
    std::vector<std::uint8_t> rgba;
    std::vector<double> t;
    for (int k = 0; k < 41; ++k) {
        const double t0 = cpu_now();
        i420_to_rgba(i.data(), i.data() + std::size_t{w} * h, i.data() + std::size_t{w} * h + std::size_t{w / 2} * (h / 2),
                     static_cast<int>(w), static_cast<int>(w / 2), w, h, rgba);
        if (k > 0) t.push_back(cpu_now() - t0);  // the first one also allocates the buffer
    }
    return median(t) * 1e3;
}

void report(const char* path, std::uint32_t w, std::uint32_t h, double ours, double peer) {
    std::printf("%-8s %4ux%-5u %10.3f %10.3f %8.3f\n", path, w, h, ours * 1e3, peer * 1e3, ours / peer);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int cast_rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int watch_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const fs::path decoder = fs::canonical("/proc/self/exe").parent_path() / "bench_live_decode";
    std::string dir_template = (fs::temp_directory_path() / "cvh-bench-live-XXXXXX").string();
    if (!mkdtemp(dir_template.data())) fail("cannot make a temporary folder");
    const fs::path dir = scratch = dir_template;

    std::printf("cast: %d rounds of %u pictures; watch: %d rounds of a stream of %u encoded pictures, once and %d times\n",
                cast_rounds, kCastPictures, watch_rounds, kStreamPictures, kStreamRepeats);
    std::printf("%-8s %-10s %10s %10s %8s\n", "path", "size", "ours ms", "peer ms", "ratio");
    for (const auto& [w, h] : {std::pair{1280u, 720u}, std::pair{1920u, 1080u}}) {
        const Pictures p = make_pictures(w, h);

        std::vector<double> ours, peer;
        for (int r = 0; r < cast_rounds; ++r) {
            ours.push_back(cast_ours(w, h, p));
            peer.push_back(cast_bare(w, h, p));
        }
        report("cast", w, h, median(ours), median(peer));

        const auto s = make_stream(w, h, p);
        const std::string tag = std::to_string(w) + "x" + std::to_string(h);
        const fs::path raw1 = dir / (tag + "-1.h264"), framed1 = dir / (tag + "-1.aus");
        const fs::path raw10 = dir / (tag + "-10.h264"), framed10 = dir / (tag + "-10.aus");
        write_streams(s, 1, raw1, framed1);
        write_streams(s, kStreamRepeats, raw10, framed10);
        if (pictures_decoded(decoder, framed10) != s.size() * kStreamRepeats)
            fail("our decoder did not give every picture of the stream");
        const double extra = static_cast<double>(s.size()) * (kStreamRepeats - 1);
        for (const bool rgba : {true, false}) {
            ours.clear();
            peer.clear();
            for (int r = 0; r < watch_rounds; ++r) {
                const double o1 = run_cpu_seconds(ours_args(decoder, framed1, rgba));
                const double p1 = run_cpu_seconds(ffmpeg_args(raw1, rgba));
                const double o10 = run_cpu_seconds(ours_args(decoder, framed10, rgba));
                const double p10 = run_cpu_seconds(ffmpeg_args(raw10, rgba));
                ours.push_back((o10 - o1) / extra);
                peer.push_back((p10 - p1) / extra);
            }
            report(rgba ? "watch" : "decode", w, h, median(ours), median(peer));
        }
        std::printf("%-8s %4ux%-5u %10.3f   (i420_to_rgba alone)\n", "convert", w, h, convert_ms(w, h, p));
    }
    fs::remove_all(dir);
    return 0;
}
