// The cast and watch picture paths, each beside a reference on the same pictures:
//   CastPicture   RGBA -> I420 -> H.264 (our path)     vs  BareEncode: OpenH264 alone on
//                                                           pre-converted I420, same settings
//   WatchDecode   H.264 -> RGBA (our decoder)          vs  FfmpegDecode: ffmpeg -threads 1
//                                                           decoding the same stream to RGBA
//                                                           (its CPU time per picture)
// Sizes 1280x720 and 1920x1080; an IDR every 60 pictures, as segments of two seconds at
// 30 fps ask for. Times are of the whole process's CPU (the encoder's own threads
// included); for one-core figures run it pinned: taskset -c 2 build/bench/live/bench_live

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <wels/codec_api.h>

#include "live/picture_decoder.hpp"
#include "live/picture_encoder.hpp"
#include "live/picture_encoder_linux.hpp"
#include "picture_test_util.hpp"

namespace {

using namespace cvh::live;

constexpr std::uint32_t kFrames = 8;          // distinct pictures, played back and forth
constexpr std::uint32_t kIdrEvery = 60;
constexpr std::uint32_t kStreamPictures = 240;  // pictures in the decode benchmarks' stream

struct Pictures {
    std::vector<std::vector<std::uint8_t>> rgba, i420;
};

const Pictures& pictures(std::uint32_t w, std::uint32_t h) {
    static std::map<std::pair<std::uint32_t, std::uint32_t>, Pictures> cache;
    auto& p = cache[{w, h}];
    if (p.rgba.empty()) {
        for (std::uint32_t f = 0; f < kFrames; ++f) {
            p.rgba.push_back(cvh::live::testing::synthetic_picture(w, h, f));
            rgba_to_i420(p.rgba.back(), w, h, p.i420.emplace_back());
        }
    }
    return p;
}

std::size_t frame_index(std::uint64_t n) {
    const std::uint64_t period = 2 * (kFrames - 1);
    const std::uint64_t k = n % period;
    return static_cast<std::size_t>(k < kFrames ? k : period - k);
}

void BM_CastPicture(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    const Pictures& p = pictures(w, h);
    auto enc = create_picture_encoder(w, h, 30);
    if (!enc) return state.SkipWithError("no encoder");
    std::vector<std::uint8_t> i420;
    std::uint64_t n = 0, bytes = 0;
    for (auto _ : state) {
        if (n % kIdrEvery == 0) force_idr(*enc);
        rgba_to_i420(p.rgba[frame_index(n)], w, h, i420);
        auto out = encode_picture(*enc, i420, w, h, static_cast<std::uint32_t>(n * 33));
        if (!out) return state.SkipWithError("encode failed");
        bytes += out->size();
        ++n;
    }
    state.counters["kbit/s"] = static_cast<double>(bytes) * 8 * 30 / 1000 / static_cast<double>(n);
}

// OpenH264 with the settings the cast uses, fed I420 that is already converted.
void BM_BareEncode(benchmark::State& state) {
    const auto w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Pictures& p = pictures(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    ISVCEncoder* enc = nullptr;
    WelsCreateSVCEncoder(&enc);
    SEncParamExt prm;
    std::memset(&prm, 0, sizeof prm);
    enc->GetDefaultParams(&prm);
    const int bitrate = static_cast<int>(target_bitrate(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)));
    fill_encoder_params(prm, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 30, static_cast<std::uint32_t>(bitrate));
    enc->InitializeExt(&prm);
    int trace = 0, format = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = w;
    pic.iStride[1] = pic.iStride[2] = w / 2;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    SFrameBSInfo info;
    std::uint64_t n = 0;
    for (auto _ : state) {
        if (n % kIdrEvery == 0) enc->ForceIntraFrame(true);
        auto* base = const_cast<unsigned char*>(p.i420[frame_index(n)].data());
        pic.pData[0] = base;
        pic.pData[1] = base + static_cast<std::size_t>(w) * h;
        pic.pData[2] = pic.pData[1] + static_cast<std::size_t>(w / 2) * (h / 2);
        pic.uiTimeStamp = static_cast<long long>(n * 33);
        std::memset(&info, 0, sizeof info);
        if (enc->EncodeFrame(&pic, &info) != 0) {
            state.SkipWithError("EncodeFrame failed");
            break;
        }
        benchmark::DoNotOptimize(info.iFrameSizeInBytes);
        ++n;
    }
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
}

// One stream per size, encoded once by our cast path, as the watch receives it.
const std::vector<std::vector<std::uint8_t>>& stream(std::uint32_t w, std::uint32_t h) {
    static std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::vector<std::uint8_t>>> cache;
    auto& s = cache[{w, h}];
    if (s.empty()) {
        const Pictures& p = pictures(w, h);
        auto enc = create_picture_encoder(w, h, 30);
        std::vector<std::uint8_t> i420;
        for (std::uint32_t n = 0; n < kStreamPictures; ++n) {
            if (n % kIdrEvery == 0) force_idr(*enc);
            auto out = encode_picture(*enc, p.i420[frame_index(n)], w, h, n * 33);
            if (out && !out->empty()) s.push_back(std::move(*out));
        }
    }
    return s;
}

void BM_WatchDecode(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    const auto& s = stream(w, h);
    auto dec = PictureDecoder::create();
    std::size_t n = 0;
    for (auto _ : state) {
        if (n % s.size() == 0) dec = PictureDecoder::create();  // start again at the first IDR
        auto pic = dec->decode(s[n % s.size()]);
        if (!pic) return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pic);
        ++n;
    }
}

// ffmpeg on one thread decoding the whole stream to RGBA; one iteration is one picture:
// the CPU time ffmpeg used (user and system, from the child's resource usage, start-up
// included) divided by its pictures, comparable to the process CPU time of the others.
double children_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_FfmpegDecode(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    const auto& s = stream(w, h);
    const auto file = std::filesystem::temp_directory_path() / ("cvh-bench-live-" + std::to_string(w) + ".h264");
    {
        std::ofstream f(file, std::ios::binary);
        for (const auto& au : s) f.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
    }
    const std::string cmd = "ffmpeg -v error -threads 1 -i '" + file.string() + "' -f rawvideo -pix_fmt rgba -y /dev/null";
    for (auto _ : state) {
        const double t0 = children_cpu_seconds();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.SetIterationTime((children_cpu_seconds() - t0) / static_cast<double>(s.size()));
    }
    std::filesystem::remove(file);
}

// The two conversions alone, to show their share of the paths above.
void BM_RgbaToI420(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    const Pictures& p = pictures(w, h);
    std::vector<std::uint8_t> i420;
    for (auto _ : state) {
        rgba_to_i420(p.rgba[0], w, h, i420);
        benchmark::DoNotOptimize(i420.data());
    }
}

void BM_I420ToRgba(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
    const auto& y = pictures(w, h).i420[0];
    std::vector<std::uint8_t> rgba;
    for (auto _ : state) {
        i420_to_rgba(y.data(), y.data() + w * h, y.data() + w * h + w * h / 4, static_cast<int>(w), static_cast<int>(w / 2), w, h, rgba);
        benchmark::DoNotOptimize(rgba.data());
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CastPicture)->Apply(sizes)->MinTime(3)->MeasureProcessCPUTime();
BENCHMARK(BM_BareEncode)->Apply(sizes)->MinTime(3)->MeasureProcessCPUTime();
BENCHMARK(BM_WatchDecode)->Apply(sizes)->MinTime(3)->MeasureProcessCPUTime();
BENCHMARK(BM_RgbaToI420)->Apply(sizes)->MeasureProcessCPUTime();
BENCHMARK(BM_I420ToRgba)->Apply(sizes)->MeasureProcessCPUTime();
BENCHMARK(BM_FfmpegDecode)->Apply(sizes)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
