// The cast's H.264 encoder on Linux: OpenH264.

#include "live/picture_encoder_linux.hpp"

#include <cstring>

#include <fmt/format.h>
#include <wels/codec_api.h>

#include "live/picture_codec.hpp"

namespace cvh::live {

namespace {

// The library reports failures as bare numbers, so the text names the call as well: EncodeFrame
// returning 1 reads "OpenH264 EncodeFrame failed with code 1".
LauncherError openh264_error(const char* call, long code) {
    return err::Message{fmt::format("OpenH264 {} failed with code {}", call, code)};
}

}  // namespace

// Overrides only the fields the cast cares about, so `p` must already hold the library's defaults;
// whatever is not set here keeps its default value.
void fill_encoder_params(SEncParamExt& p, std::uint32_t width, std::uint32_t height, std::uint16_t fps,
                         std::uint32_t bitrate) {
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iTargetBitrate = static_cast<int>(bitrate);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    // With a single spatial layer, its size, frame rate and bit rate have to repeat those of the
    // whole picture. Change both sets together.
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(width);
    layer.iVideoHeight = static_cast<int>(height);
    layer.fFrameRate = static_cast<float>(fps);
    layer.iSpatialBitrate = static_cast<int>(bitrate);
    layer.iMaxSpatialBitrate = static_cast<int>(bitrate);
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    p.iComplexityMode = LOW_COMPLEXITY;
    // 0 turns periodic IDR pictures off; request_idr, or a size change in configure_encoder, asks
    // for one instead.
    p.uiIntraPeriod = 0;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // Lets rate control drop a picture to hold the bit rate. encode_with then succeeds with an
    // empty vector, which its callers must accept.
    p.bEnableFrameSkip = true;
    p.iMinQp = 0;
    p.iMaxQp = 51;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = 4;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = true;
}

namespace detail {

struct EncoderCodec {
    ISVCEncoder* enc = nullptr;
};

// Uninitialize has to come before the destroy call, which ends the life of `enc`. `codec` itself
// is never null here when called by the unique_ptr, which skips its deleter for a null pointer.
void EncoderCodecDelete::operator()(EncoderCodec* codec) const {
    if (codec->enc) {
        codec->enc->Uninitialize();
        WelsDestroySVCEncoder(codec->enc);
    }
    delete codec;
}

// The encoder is created but not yet initialised; configure_encoder with `first` true must run
// before any picture is encoded. The caller owns the returned pointer and releases it through
// EncoderCodecDelete, as a plain delete would leak `enc`.
Result<EncoderCodec*> make_encoder_codec() {
    ISVCEncoder* enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || enc == nullptr) return std::unexpected(err::Message{""});
    return new EncoderCodec{enc};
}

Status configure_encoder(EncoderCodec& codec, std::uint32_t width, std::uint32_t height, std::uint16_t fps,
                         std::uint32_t bitrate, bool first) {
    SEncParamExt params;
    std::memset(&params, 0, sizeof params);
    if (int rc = codec.enc->GetDefaultParams(&params); rc != 0) return std::unexpected(openh264_error("GetDefaultParams", rc));
    fill_encoder_params(params, width, height, fps, bitrate);
    if (first) {
        if (int rc = codec.enc->InitializeExt(&params); rc != 0) return std::unexpected(openh264_error("InitializeExt", rc));
        // Trace level 0 silences the library's own logging.
        int trace = 0;
        int format = videoFormatI420;
        if (int rc = codec.enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0)
            return std::unexpected(openh264_error("SetOption(trace level)", rc));
        if (int rc = codec.enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0)
            return std::unexpected(openh264_error("SetOption(data format)", rc));
    } else {
        if (int rc = codec.enc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params); rc != 0)
            return std::unexpected(openh264_error("SetOption(encode parameters)", rc));
        // The encoder lives on across a size change, so an IDR is forced: pictures of the new size
        // cannot be predicted from those of the old one.
        if (int rc = codec.enc->ForceIntraFrame(true); rc != 0) return std::unexpected(openh264_error("ForceIntraFrame", rc));
    }
    return {};
}

Result<std::vector<std::uint8_t>> encode_with(EncoderCodec& codec, std::span<const std::uint8_t> i420,
                                              std::uint32_t width, std::uint32_t height, std::uint32_t ts_ms) {
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = static_cast<int>(width);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(width / 2);
    auto* base = const_cast<unsigned char*>(i420.data());  // OpenH264 takes the planes as non-const but only reads them
    pic.pData[0] = base;
    // The planes lie back to back in `i420`, which must hold width * height * 3 / 2 bytes. At 1280
    // x 720, U starts at 921600 and V at 921600 + 640 * 360 = 1152000, ending at 1382400.
    pic.pData[1] = base + std::size_t{width} * height;
    pic.pData[2] = pic.pData[1] + std::size_t{width / 2} * (height / 2);
    pic.iPicWidth = static_cast<int>(width);
    pic.iPicHeight = static_cast<int>(height);
    pic.uiTimeStamp = ts_ms;

    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (int rc = codec.enc->EncodeFrame(&pic, &info); rc != 0) return std::unexpected(openh264_error("EncodeFrame", rc));

    std::vector<std::uint8_t> out;
    if (info.eFrameType == videoFrameTypeSkip) return out;
    // A first pass sums the NAL lengths so the output is allocated once.
    std::size_t total = 0;
    for (int l = 0; l < info.iLayerNum; ++l)
        for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) total += static_cast<std::size_t>(info.sLayerInfo[l].pNalLengthInByte[n]);
    out.reserve(total);
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        // A layer's NAL units sit contiguously in its pBsBuf, so one copy takes them all: lengths
        // 12, 8 and 3000 copy 3020 bytes. Each layer has its own buffer, owned by the encoder,
        // hence the copy per layer.
        std::size_t len = 0;
        for (int n = 0; n < layer.iNalCount; ++n) len += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + len);
    }
    return out;
}

void request_idr(EncoderCodec& codec) { codec.enc->ForceIntraFrame(true); }

}  // namespace detail
}  // namespace cvh::live
