#pragma once
// The cast's OpenH264 settings, for the benchmark that drives bare OpenH264 with exactly
// these (Linux only).

#include <cstdint>

struct TagEncParamExt;  // OpenH264's SEncParamExt

namespace cvh::live {

// Sets the cast's encoder settings on a parameter block that GetDefaultParams filled.
void fill_encoder_params(TagEncParamExt& params, std::uint32_t width, std::uint32_t height, std::uint16_t fps,
                         std::uint32_t bitrate);

}  // namespace cvh::live
