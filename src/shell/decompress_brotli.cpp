#include <brotli/decode.h>

#include <cstdio>
#include <cstdlib>

#include "shell/decompress.hpp"

namespace cvh::shell {

// The assets are produced by the build; a stream that does not decode is a broken
// build, not something to answer around.
std::string decompress_asset(const EmbeddedAsset& asset) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) std::abort();
    std::string out;
    const std::uint8_t* next_in = asset.stored.data();
    std::size_t avail_in = asset.stored.size();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buf[64 * 1024];
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = buf;
        std::size_t avail_out = sizeof buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    }
    bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    BrotliDecoderDestroyInstance(st);
    if (!ok) {
        std::fprintf(stderr, "embedded asset %s is not a valid Brotli stream\n", asset.key.c_str());
        std::abort();
    }
    return out;
}

}  // namespace cvh::shell
