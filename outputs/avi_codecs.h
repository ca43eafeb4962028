#pragma once
// How each AVI compressor Kadrillo offers is driven through libavcodec. Internal to outputs/.

#include <cstdint>
#include <vector>

#include "outputs/compressor_choice.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace kadrillo::outputs::detail {

enum class QualityControl {
    None,    // lossless or fixed
    QScale,  // MPEG-style quantiser 1 (best) .. 31
    Crf,     // x264's constant rate factor 0 (best) .. 51
};

struct AviCodecSpec {
    AviCompressor compressor;
    AVPixelFormat pixelFormat;         // what frames are converted to
    AVPixelFormat oddSizePixelFormat;  // when width or height is odd (AV_PIX_FMT_NONE: same)
    QualityControl quality;
    bool fullRangeYuv;                        // JPEG-range YUV (MJPEG)
    std::vector<std::uint32_t> otherFourccs;  // further codes that select it
};

// Every compressor Kadrillo knows, available or not, uncompressed first.
const std::vector<AviCodecSpec>& aviCodecSpecs();
// The known compressor with this encoder name, or null.
const AviCodecSpec* findAviCodecSpec(const std::string& encoderName);

}  // namespace kadrillo::outputs::detail
