#pragma once
// Every FFmpeg version check of Kadrillo lives here (the decoder's and the AVI writer's). Built and
// tested against FFmpeg 5.1 (libavformat 59, libavcodec 59, libswscale 6, libavutil 57).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <string>

static_assert(LIBAVCODEC_VERSION_MAJOR >= 59 && LIBAVFORMAT_VERSION_MAJOR >= 59,
              "Kadrillo needs FFmpeg 5.0 or newer");

namespace kadrillo::decode::compat {

// Decoder reorder delay in frames (frames held back before output).
inline int reorderDelay(const AVCodecContext* codec) {
    return codec->has_b_frames;
}

// av_err2str is a C compound-literal macro that C++ cannot use; this is the same text.
inline std::string errorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(error, text, sizeof text) < 0) {
        return "error " + std::to_string(error);
    }
    return text;
}

}  // namespace kadrillo::decode::compat
