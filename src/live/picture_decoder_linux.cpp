// The watch's H.264 decoder on Linux: OpenH264, decoding each access unit without delay.

#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <wels/codec_api.h>

#include "live/picture_codec.hpp"

namespace cvh::live::detail {

// Holds one OpenH264 decoder and moves pictures out of it. make_decoder_codec creates and
// configures it; decode_with feeds it an access unit, and drain_from fetches what it still holds
// once the input ends. Both hand the plane pointers and buffer info to picture_of, which answers a
// view, nothing or an error. The view points at the decoder's own planes, not a copy, so it has to
// be used before the next call on the same codec.
struct DecoderCodec {
    ISVCDecoder* dec = nullptr;
};

void DecoderCodecDelete::operator()(DecoderCodec* codec) const {
    // Uninitialize has to come first, as WelsDestroyDecoder frees the object it is called on.
    if (codec->dec) {
        codec->dec->Uninitialize();
        WelsDestroyDecoder(codec->dec);
    }
    delete codec;
}

DecoderCodec* make_decoder_codec() {
    ISVCDecoder* dec = nullptr;
    if (WelsCreateDecoder(&dec) != 0 || dec == nullptr) return nullptr;
    SDecodingParam param;
    std::memset(&param, 0, sizeof param);
    if (dec->Initialize(&param) != 0) {
        // Not initialised: destroy without Uninitialize.
        WelsDestroyDecoder(dec);
        return nullptr;
    }
    // From here an early return both uninitialises and destroys the decoder; release() below
    // passes that duty to the caller.
    std::unique_ptr<DecoderCodec, DecoderCodecDelete> codec(new DecoderCodec{dec});
    // With concealment at 0, damaged input is reported as an error state instead of being patched
    // over.
    int trace = 0, threads = 0, concealment = 0;
    if (dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace) != 0 || dec->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads) != 0 ||
        dec->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment) != 0)
        return nullptr;  // the deleter releases it
    return codec.release();
}

namespace {

Result<std::optional<I420View>> picture_of(const SBufferInfo& info, unsigned char* const (&planes)[3]) {
    if (info.iBufferStatus != 1) return std::optional<I420View>{};
    const SSysMEMBuffer& buf = info.UsrData.sSystemBuffer;
    if (buf.iWidth <= 0 || buf.iHeight <= 0 || !planes[0] || !planes[1] || !planes[2])
        return std::unexpected(err::Message{"OpenH264 gave an empty picture"});
    // U and V share the second stride.
    return std::optional<I420View>{I420View{planes[0], planes[1], planes[2], buf.iStride[0], buf.iStride[1],
                                            static_cast<std::uint32_t>(buf.iWidth), static_cast<std::uint32_t>(buf.iHeight)}};
}

}  // namespace

Result<std::optional<I420View>> decode_with(DecoderCodec& codec, std::span<const std::uint8_t> au) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    const DECODING_STATE rc = codec.dec->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    if (rc != dsErrorFree)
        return std::unexpected(err::Message{fmt::format("OpenH264 decode failed with state {}", static_cast<int>(rc))});
    // A picture held back for reordering is flushed out at once; with none waiting, as after
    // parameter sets alone, the answer is nothing.
    if (info.iBufferStatus != 1) {
        int waiting = 0;
        if (codec.dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &waiting) == 0 && waiting > 0) {
            std::memset(&info, 0, sizeof info);
            codec.dec->FlushFrame(planes, &info);
            if (info.iBufferStatus != 1) return std::unexpected(err::Message{"OpenH264 flush gave no picture"});
        }
    }
    return picture_of(info, planes);
}

Result<std::optional<I420View>> drain_from(DecoderCodec& codec) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    int waiting = 0;
    // A failed query also counts as the end, so a caller's drain loop stops.
    if (codec.dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &waiting) != 0 || waiting <= 0)
        return std::optional<I420View>{};
    codec.dec->FlushFrame(planes, &info);
    return picture_of(info, planes);
}

}  // namespace cvh::live::detail
