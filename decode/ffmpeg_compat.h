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

#include <cstddef>
#include <cstdint>
#include <string>

static_assert(LIBAVCODEC_VERSION_MAJOR >= 59 && LIBAVFORMAT_VERSION_MAJOR >= 59,
              "Kadrillo needs FFmpeg 5.0 or newer");

namespace kadrillo::decode::compat {

// Frames a decoder holds back before output: its reorder delay, plus, with frame threads, the
// frames in flight in the other threads (libavcodec sets `delay` to the thread count less one;
// after a flush it fills the threads again before the first frame comes out, so the count holds
// from every seek on).
inline int reorderDelay(const AVCodecContext* codec) {
    return codec->has_b_frames + ((codec->active_thread_type & FF_THREAD_FRAME) ? codec->delay : 0);
}

// Side data of a stream (the display matrix, ...); null when absent. FFmpeg 6.1 moved it to the
// codec parameters.
inline const std::uint8_t* streamSideData(const AVStream* stream, AVPacketSideDataType type,
                                          std::size_t& size) {
    size = 0;
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
    const AVPacketSideData* sd = av_packet_side_data_get(
        stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data, type);
    if (!sd) {
        return nullptr;
    }
    size = sd->size;
    return sd->data;
#else
    std::size_t got = 0;
    const std::uint8_t* data = av_stream_get_side_data(stream, type, &got);
    size = static_cast<std::size_t>(got);
    return data;
#endif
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
